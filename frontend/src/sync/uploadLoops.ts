// The two upload loops that run while tracking runs: activity batches (which
// double as the agent's regular heartbeat, so one goes out on every tick even
// when the queue is empty) and screenshots, each on its own timer.
//
// One set of module state serves the whole page. The loops address the
// server with the configuration that was current when they were started; a
// later start reads it afresh.
import type { ActivityEvent, AnomalyReport, InputTotals } from '../bridge/types'
import {
  captureScreenshot,
  checkAnomalies,
  getInputStats,
  pendingActivityCount,
  settleActivityBatch,
  takeActivityBatch,
  type BatchFate,
} from '../bridge/commands'
import { postScreenshot, postSync } from '../api/calls'
import { FINAL_BATCH_TIMEOUT_MS } from '../api/constants'
import { ACCOUNT_STATE_MESSAGES, ERROR_CODES, isAccountStateCode } from '../api/errors'
import { discardBody, isSuccess, readErrorCode } from '../api/http'
import {
  buildScreenshotUpload,
  buildSyncBatch,
  DEFAULT_ACTIVITY_SYNC_INTERVAL,
  DEFAULT_HEARTBEAT_INTERVAL,
  DEFAULT_SCREENSHOT_INTERVAL,
  hasAnomaly,
  syncStatusOf,
  type SyncStatus,
} from '../api/records'
import { useAgentStore } from '../store/agentStore'
import type { AgentConfig } from '../store/config'
import { resetQueueOwnerForTests, withOwnQueue } from './queueOwner'

export const SESSION_ENDED_MESSAGE = 'Your session has ended. Sign in again to resume tracking.'
export const ACTIVITY_DISABLED_MESSAGE = 'Activity tracking is not enabled for your workspace. Tracking has stopped.'

/**
 * Bounds of every timer period. A server that sends 0 or a negative interval
 * must not make the agent fire requests as fast as timers allow; one that
 * sends a huge one ("almost never") must not pass the largest delay that web
 * timers hold, 2^31 - 1 ms, past which they fire at once, again and again.
 */
export const MIN_TIMER_PERIOD_MS = 5_000
export const MAX_TIMER_PERIOD_MS = 2_147_483_647

type Timer = ReturnType<typeof setInterval>

let syncTimer: Timer | null = null
let screenshotTimer: Timer | null = null
let uploadsActive = false
let syncInFlight = false
let loopConfig: AgentConfig | null = null
/** The agent is on its way out: nothing more is drained or sent. */
let quitting = false

/**
 * Records taken from the native queue for one upload. They wait in the
 * queue's file, outside the queue, until the page reports what became of
 * them (`settleBatch`); should the page or the agent end first, the native
 * side puts them back itself. `id` is null when nothing could be taken.
 */
export interface DrainedBatch {
  id: number | null
  events: ActivityEvent[]
}

const NO_BATCH: DrainedBatch = { id: null, events: [] }

/**
 * The number of the next batch. Each page starts somewhere else, so that a
 * number still out from an earlier page (there should be none: the native
 * side puts those back when a page goes) cannot be taken for this page's.
 */
let nextBatch = 1 + Math.floor(Math.random() * 2 ** 31)

type SyncCallKind = 'tick' | 'final'
/** Every activity batch on its way to the server, so a sign-out or the way out can cut it short. */
const syncCalls = new Map<AbortController, SyncCallKind>()
/** Counts the cuts of upload ticks: a tick begun before one sends nothing after it. */
let tickCuts = 0

/**
 * Ends the batches under way (of one kind, or all) as failures without an
 * answer: their records go back to the queue through the usual failure
 * path. A batch the server took in the meantime may then be sent twice,
 * which is better than losing it.
 */
function cutShort(kind?: SyncCallKind): void {
  if (kind !== 'final') tickCuts += 1
  for (const [call, k] of syncCalls) {
    if (kind === undefined || k === kind) endCall(call)
  }
}

const endCall = (call: AbortController) => call.abort(new DOMException('The batch was cut short.', 'AbortError'))

/**
 * Sends one batch as a call that `cutShort` can end. On the way out none
 * leaves: it fails at once, as if cut short.
 */
async function sendBatch(
  kind: SyncCallKind,
  config: AgentConfig,
  batch: Parameters<typeof postSync>[1],
  timeoutMs?: number,
): Promise<{ res: Response; call: AbortController }> {
  const call = new AbortController()
  if (quitting) {
    endCall(call)
    throw { error: call.signal.reason, call }
  }
  syncCalls.set(call, kind)
  try {
    return { res: await postSync(config, batch, timeoutMs, call.signal), call }
  } catch (e) {
    throw { error: e, call }
  } finally {
    syncCalls.delete(call)
  }
}

/**
 * A server interval in seconds as a timer period in milliseconds: its default
 * when null, absent or not a number at all (a text, NaN), then held within
 * the bounds, so a number too large for any timer (1e400 reads as Infinity)
 * gives the longest period.
 */
export function timerPeriodMs(seconds: unknown, fallbackSeconds: number): number {
  const value = typeof seconds === 'number' && !Number.isNaN(seconds) ? seconds : fallbackSeconds
  return Math.min(Math.max(value * 1000, MIN_TIMER_PERIOD_MS), MAX_TIMER_PERIOD_MS)
}

/** Period of the upload timer in milliseconds. */
export function syncPeriodMs(config: Pick<AgentConfig, 'heartbeatInterval' | 'activitySyncInterval'>): number {
  return Math.min(
    timerPeriodMs(config.heartbeatInterval, DEFAULT_HEARTBEAT_INTERVAL),
    timerPeriodMs(config.activitySyncInterval, DEFAULT_ACTIVITY_SYNC_INTERVAL),
  )
}

/** Period of the screenshot timer in milliseconds. */
export function screenshotPeriodMs(config: Pick<AgentConfig, 'screenshotInterval'>): number {
  return timerPeriodMs(config.screenshotInterval, DEFAULT_SCREENSHOT_INTERVAL)
}

export function currentSyncStatus(): SyncStatus {
  return syncStatusOf(useAgentStore.getState())
}

export function clearUploadTimers(): void {
  if (syncTimer !== null) clearInterval(syncTimer)
  if (screenshotTimer !== null) clearInterval(screenshotTimer)
  syncTimer = null
  screenshotTimer = null
}

export function startUploadLoops(): void {
  const config = useAgentStore.getState().config
  if (!config) return
  clearUploadTimers()
  uploadsActive = true
  loopConfig = config
  void syncTick()
  syncTimer = setInterval(() => void syncTick(), syncPeriodMs(config))
  if (config.screenshotsEnabled !== false) {
    screenshotTimer = setInterval(() => void screenshotTick(), screenshotPeriodMs(config))
  }
}

/**
 * Stops both loops and, when they were running and a configuration exists,
 * sends the final "offline" batch. Fire-and-forget: the batch's outcome is
 * not looked at.
 */
export function stopUploadLoops(): void {
  const wasRunning = uploadsActive
  clearUploadTimers()
  uploadsActive = false
  const config = useAgentStore.getState().config
  if (!config || !wasRunning) return
  try {
    const batch = buildSyncBatch(config.agentId, 'offline', [], null, null)
    postSync(config, batch, FINAL_BATCH_TIMEOUT_MS).then(discardBody, () => {})
  } catch {
    // Nothing to report: the final batch is a courtesy to the server.
  }
}

/**
 * The upload side of a sign-out: stops both loops and sends the final
 * "offline" batch with every record still queued for this account, with the
 * session's own token, before the logout call can end that token (the
 * logout waits for it, see `afterQueueWork`). An upload still waiting for
 * its answer is cut short first: its batch goes back to this account's
 * records and leaves with the final batch, and neither the logout nor the
 * next account's claim waits for it. Sent when the loops were running or
 * records are queued; a batch without an answer is put back, so that the
 * records reach this account at its next sign-in, and never another.
 */
export function signOutUploads(config: AgentConfig): Promise<void> {
  const wasRunning = uploadsActive
  clearUploadTimers()
  uploadsActive = false
  cutShort('tick')
  return withOwnQueue(config, async (mayDrain) => {
    // On the way out what is queued stays queued, for this account's next sign-in.
    if (quitting) return
    const taken = mayDrain ? await takeBatch() : NO_BATCH
    const { events } = taken
    if (!wasRunning && events.length === 0) return
    const { totals, anomaly } = await tickFigures()
    let res: Response
    try {
      const batch = buildSyncBatch(config.agentId, 'offline', events, totals, anomaly)
      ;({ res } = await sendBatch('final', config, batch, FINAL_BATCH_TIMEOUT_MS))
    } catch {
      await requeueEvents(taken)
      return
    }
    if (isSuccess(res)) {
      discardBody(res)
      await settleBatch(taken, 'delivered')
    } else if (REJECTED_STATUSES.has(res.status)) {
      console.error('[sync] Batch rejected, dropping', events.length, 'events:', res.status, await bodyText(res))
      await settleBatch(taken, 'dropped')
    } else {
      discardBody(res)
      await requeueEvents(taken)
    }
  }).catch(() => {})
}

/**
 * The upload side of the way out: the loops stop and no batch is taken or
 * sent from now on; batches waiting for their answer are cut short, so that
 * a sign-out's logout call, which waits for its final batch, can leave. A
 * cut batch goes back to the queue in one step; if the page goes before
 * that, the native side puts it back at the next start.
 */
export function holdUploadsForQuit(): void {
  quitting = true
  clearUploadTimers()
  uploadsActive = false
  cutShort()
}

export function endSession(message: string): void {
  clearUploadTimers()
  uploadsActive = false
  useAgentStore.getState().sessionEnded(message)
}

/** Handles a 403 answer; true when it did (the body has then been consumed). */
export async function handleForbidden(res: Response, kind: 'activity' | 'screenshots'): Promise<boolean> {
  const code = await readErrorCode(res)
  if (isAccountStateCode(code)) {
    endSession(ACCOUNT_STATE_MESSAGES[code] as string)
    return true
  }
  if (code === ERROR_CODES.MODULE_DISABLED) {
    if (kind === 'screenshots') {
      if (screenshotTimer !== null) clearInterval(screenshotTimer)
      screenshotTimer = null
      console.warn('[screenshots] Screenshots are not enabled for this workspace; capture stopped.')
    } else {
      endSession(ACTIVITY_DISABLED_MESSAGE)
    }
    return true
  }
  return false
}

/**
 * Puts a batch back at the end of the native queue, all its records in one
 * step, in their order (the queue's limit drops the oldest of the queue).
 */
export async function requeueEvents(batch: DrainedBatch): Promise<void> {
  await settleBatch(batch, 'returned')
}

/**
 * Tells the native side what became of a batch. A report that fails leaves
 * the batch out in the file, and the native side puts it back when the page
 * or the agent ends: a batch the server took may then go out twice, but no
 * record is lost.
 */
async function settleBatch(batch: DrainedBatch, fate: BatchFate): Promise<void> {
  if (batch.id === null || batch.events.length === 0) return
  try {
    await settleActivityBatch(batch.id, fate)
  } catch (e) {
    console.warn('[sync] Could not report what became of a batch:', e)
  }
}

/** Statuses with which the server refuses a batch for good: sending it again would block every later upload behind it. */
const REJECTED_STATUSES = new Set([400, 413, 422])

/** The answer's body as text; empty when it cannot be read within the request's limit. */
async function bodyText(res: Response): Promise<string> {
  try {
    return await res.text()
  } catch {
    return ''
  }
}

async function takeBatch(): Promise<DrainedBatch> {
  const id = nextBatch
  nextBatch = nextBatch >= 2 ** 32 - 1 ? 1 : nextBatch + 1
  try {
    return { id, events: await takeActivityBatch(id) }
  } catch {
    // An empty batch still goes out: it is the agent's heartbeat.
    return NO_BATCH
  }
}

/** The input figures and the anomaly report that every event of one batch carries. */
async function tickFigures(): Promise<{ totals: InputTotals | null; anomaly: AnomalyReport | null }> {
  let totals: InputTotals | null = null
  try {
    totals = await getInputStats()
  } catch {
    // Both figures are sent as 0.
  }
  let anomaly: AnomalyReport | null = null
  try {
    const report = await checkAnomalies()
    if (hasAnomaly(report)) anomaly = report
  } catch {
    // No anomaly report for this tick.
  }
  return { totals, anomaly }
}

/** One upload tick; resolves when its outcome has been handled. */
export async function syncTick(): Promise<void> {
  if (!uploadsActive || syncInFlight || quitting) return
  const config = loopConfig
  if (!config) return
  syncInFlight = true
  let ended = false
  const cuts = tickCuts
  try {
    // The queue is this account's before anything of it is sent, and no
    // other account's claim can come between the drain and a re-queue. A
    // tick still waiting for its turn when a sign-out or the way out cut the
    // ticks short takes nothing.
    ended = await withOwnQueue(config, (mayDrain) => uploadBatch(config, mayDrain, cuts))
  } finally {
    syncInFlight = false
  }
  if (ended) return
  try {
    useAgentStore.getState().setPendingActivities(await pendingActivityCount())
  } catch {
    // The figure on screen stays as it was.
  }
}

/**
 * Sends one batch and acts on its outcome; true when the tick must end there.
 * `cuts` is `tickCuts` when the tick began.
 */
async function uploadBatch(config: AgentConfig, mayDrain: boolean, cuts: number): Promise<boolean> {
  const store = useAgentStore.getState
  if (cuts !== tickCuts) return true
  const taken = mayDrain ? await takeBatch() : NO_BATCH
  const { events } = taken
  const { totals, anomaly } = await tickFigures()
  if (cuts !== tickCuts) {
    await requeueEvents(taken)
    return true
  }

  let res: Response
  try {
    const batch = buildSyncBatch(config.agentId, currentSyncStatus(), events, totals, anomaly)
    ;({ res } = await sendBatch('tick', config, batch))
  } catch (failure) {
    await requeueEvents(taken)
    const { error, call } = failure as { error: unknown; call: AbortController }
    // Cut short by a sign-out or the way out: that says nothing of the connection.
    if (call.signal.aborted) return true
    store().setConnected(false)
    console.error('[sync] Network error:', error)
    return false
  }

  if (isSuccess(res)) {
    discardBody(res)
    await settleBatch(taken, 'delivered')
    store().setConnected(true)
    store().setSynced()
    return false
  }
  if (res.status === 401) {
    discardBody(res)
    // The records go back first, so they reach the server with the first
    // upload of this account's next signed-in session.
    await requeueEvents(taken)
    clearUploadTimers()
    uploadsActive = false
    store().sessionEnded(SESSION_ENDED_MESSAGE)
    return true
  }
  // Both reads of the body below end with the request's time limit: a body
  // that never ends reads as empty, and the batch goes back as for any
  // answer that is not handled.
  if (res.status === 403) {
    // The error code is read from a copy so that the body text is still
    // there for the console line when the answer is not handled.
    if (await handleForbidden(res.clone(), 'activity')) {
      discardBody(res)
      await settleBatch(taken, 'dropped')
      return true
    }
  }
  const text = await bodyText(res)
  if (REJECTED_STATUSES.has(res.status)) {
    store().setConnected(true)
    console.error('[sync] Batch rejected, dropping', events.length, 'events:', res.status, text)
    await settleBatch(taken, 'dropped')
    return false
  }
  await requeueEvents(taken)
  store().setConnected(false)
  console.error('[sync] Server returned', res.status, text)
  return false
}

/** One screenshot tick: capture and upload, only while tracking runs and the user is present. */
export async function screenshotTick(): Promise<void> {
  const config = loopConfig
  const state = useAgentStore.getState()
  if (!uploadsActive || !config || !state.isTracking || state.isIdle || state.isPaused) return
  try {
    const image = await captureScreenshot(config.blurScreenshots)
    const upload = buildScreenshotUpload(config, image, state, new Date())
    const res = await postScreenshot(config, upload)
    if (isSuccess(res)) {
      discardBody(res)
      const store = useAgentStore.getState()
      store.incrementScreenshots()
      store.setLastScreenshot()
    } else if (res.status === 403) {
      await handleForbidden(res, 'screenshots')
    } else {
      discardBody(res)
      console.warn('[screenshots] Upload failed with status', res.status)
    }
  } catch (e) {
    console.warn('[screenshots] Capture/upload failed:', e)
  }
}

/** Module state as the tests need to see it. */
export function uploadLoopState(): { uploadsActive: boolean; syncInFlight: boolean; syncTimer: boolean; screenshotTimer: boolean } {
  return { uploadsActive, syncInFlight, syncTimer: syncTimer !== null, screenshotTimer: screenshotTimer !== null }
}

/** Puts the module back to its initial state (tests only). */
export function resetUploadLoopsForTests(): void {
  clearUploadTimers()
  uploadsActive = false
  syncInFlight = false
  loopConfig = null
  quitting = false
  syncCalls.clear()
  resetQueueOwnerForTests()
}
