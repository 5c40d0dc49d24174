// One sample of the desktop, the one-second counter and the break check.
// Every step reads the store afresh, so a timer always acts on the state of
// the moment rather than on what held when it was started.
import { checkAnomalies, getActiveWindow, getIdleTime, pushActivity, recordAppFocus } from '../../bridge/commands'
import type { ActiveWindow, ActivityEvent, AnomalyReport } from '../../bridge/types'
import { isRecord } from '../../lib/json'
import { useAgentStore } from '../../store/agentStore'
import { outstanding } from '../../sync/outstanding'
import { whenOwnQueue } from '../../sync/queueOwner'

/** Length of one sample; each sample stands for this many seconds of activity. */
export const SAMPLE_SECONDS = 10
export const SAMPLE_INTERVAL_MS = 10_000
export const COUNTER_INTERVAL_MS = 1_000
export const BREAK_CHECK_INTERVAL_MS = 30_000
export const DEFAULT_IDLE_THRESHOLD_SECONDS = 300

const store = () => useAgentStore.getState()

function hasAnomaly(report: AnomalyReport | null): report is AnomalyReport {
  return report !== null && (report.repetitive_input || report.no_app_switch || report.mouse_no_clicks)
}

/** The record one sample queues. */
export function buildActivityEvent(
  idle: boolean,
  window: ActiveWindow,
  report: AnomalyReport | null,
  at: Date = new Date(),
): ActivityEvent {
  const url = typeof window.url === 'string' ? window.url : null
  return {
    event_type: idle ? 'idle' : url ? 'url_visit' : 'app_usage',
    app_name: window.app_name,
    window_title: window.title,
    url,
    duration_seconds: SAMPLE_SECONDS,
    timestamp: at.toISOString(),
    metadata: hasAnomaly(report) ? { anomaly: report } : null,
  }
}

/**
 * Takes one sample. The idle query, the window query and the push each end
 * the sample when they fail; what the earlier steps stored stays. The whole
 * sample counts as a record on its way into the queue, so that the way out
 * waits for one that had only begun when it came.
 */
export function sampleTick(idleThreshold: number): Promise<void> {
  return outstanding('records', takeSample(idleThreshold))
}

async function takeSample(idleThreshold: number): Promise<void> {
  const config = store().config
  try {
    const idleSeconds = await getIdleTime()
    const idle = idleSeconds >= idleThreshold
    const wasIdle = store().isIdle
    store().setIdle(idle)
    if (idle && !wasIdle) {
      // The user has been away since before this sample: move the time they
      // were counted active while already idle over to idle.
      const moved = Math.min(idleThreshold, store().activeDuration)
      if (moved > 0) store().adjustIdleRetro(moved)
    }

    const window = await getActiveWindow()
    const url = typeof window.url === 'string' ? window.url : ''
    store().setCurrentWindow(window.app_name, window.title, url)
    if (!idle && window.app_name !== '') {
      store().trackApp(window.app_name, SAMPLE_SECONDS)
      recordAppFocus(window.app_name).catch(() => {})
    }
    if (!idle && url !== '') store().trackUrl(url, SAMPLE_SECONDS)

    let report: AnomalyReport | null = null
    try {
      report = await checkAnomalies()
    } catch {
      // Without a report the event simply carries no anomaly.
    }

    // The record waits, if need be, until the queue is its account's own: a
    // sample taken while a new account's claim is under way belongs to that
    // account; one still under way when its account signed out and another
    // signed in belongs to no one who may upload it now.
    const event = buildActivityEvent(idle, window, report)
    const queued = config && !(await whenOwnQueue(config)) ? null : await pushActivity(event)
    if (queued !== null) store().setPendingActivities(queued)
  } catch (e) {
    console.warn('[tracking] poll failed:', e)
  }
}

/** Counts one second as idle or active, by the result of the last sample. */
export function secondTick(): void {
  const s = store()
  if (s.isIdle) s.incrementIdle()
  else s.incrementActive()
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local time of day as 24-hour "HH:MM". */
export function localTimeOfDay(at: Date): string {
  return `${two(at.getHours())}:${two(at.getMinutes())}`
}

interface BreakWindow {
  startTime: string
  endTime: string
}

/**
 * The first enabled entry whose window holds `now`. Times compare as text,
 * so only two-digit 24-hour "HH:MM" entries that do not span midnight match.
 */
export function activeBreak(schedule: readonly unknown[], now: string): BreakWindow | null {
  for (const entry of schedule) {
    if (!isRecord(entry) || entry.enabled !== true) continue
    const { startTime, endTime } = entry
    if (typeof startTime !== 'string' || typeof endTime !== 'string') continue
    if (startTime <= now && now < endTime) return { startTime, endTime }
  }
  return null
}

/** Enters or leaves a scheduled break; a break pauses tracking. */
export function breakCheck(at: Date = new Date()): void {
  const s = store()
  if (!s.isTracking || s.breakSchedule.length === 0) return
  const entry = activeBreak(s.breakSchedule, localTimeOfDay(at))
  if (entry && !s.isOnBreak) {
    s.setOnBreak(true, entry.endTime)
    store().setPaused(true)
  } else if (!entry && s.isOnBreak) {
    s.setOnBreak(false)
    store().setPaused(false)
  }
}
