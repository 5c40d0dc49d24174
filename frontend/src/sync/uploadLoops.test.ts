import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from '../store/agentStore'
import type { AgentConfig } from '../store/config'
import { MAX_ANSWER_BYTES } from '../api/http'
import { flushPromises, installFakeFetch, jsonResponse, stalledBody, testConfig, type FetchRequest } from '../testing/fakes'
import { activity, installFakeNative, queueOwnedBy, type FakeNative } from './fakeNative'
import {
  requeueEvents,
  resetUploadLoopsForTests,
  startUploadLoops,
  stopUploadLoops,
  uploadLoopState,
} from './uploadLoops'

const SYNC = 'https://tracking.company.com/api/v1/agent/sync'
const SHOT = 'https://tracking.company.com/api/v1/agent/screenshot'

const makeConfig = testConfig

let native: FakeNative
let errors: unknown[][]
let warnings: unknown[][]

function signIn(over: Partial<AgentConfig> = {}) {
  useAgentStore.getState().setConfig(makeConfig(over))
  useAgentStore.getState().setTracking(true)
}

const bodyOf = (r: FetchRequest) => JSON.parse(r.init.body as string) as Record<string, unknown>
const to = (requests: FetchRequest[], url: string) => requests.filter((r) => r.url === url)

async function settle() {
  await vi.advanceTimersByTimeAsync(0)
  await flushPromises(50)
}

beforeEach(() => {
  vi.useFakeTimers()
  resetUploadLoopsForTests()
  useAgentStore.setState(initialAgentState())
  native = installFakeNative(queueOwnedBy(makeConfig()))
  errors = []
  warnings = []
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => void errors.push(args))
  vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => void warnings.push(args))
})

afterEach(() => {
  resetUploadLoopsForTests()
  vi.useRealTimers()
})

describe('upload timer', () => {
  it.each([
    { heartbeat: 30, sync: 60, period: 30_000 },
    { heartbeat: 90, sync: 60, period: 60_000 },
    { heartbeat: null, sync: null, period: 30_000 },
    { heartbeat: 0, sync: 60, period: 5_000 },
    { heartbeat: -10, sync: -10, period: 5_000 },
  ])('heartbeat $heartbeat and sync $sync give a batch at once and then every $period ms', async ({ heartbeat, sync, period }) => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn({ heartbeatInterval: heartbeat as number, activitySyncInterval: sync as number })
    startUploadLoops()
    await settle()
    expect(to(requests, SYNC)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(period - 1)
    expect(to(requests, SYNC)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(period)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(3)
  })

  it('does nothing without a configuration', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(600_000)
    expect(requests).toHaveLength(0)
    expect(uploadLoopState().uploadsActive).toBe(false)
  })

  it('sends an empty batch as the heartbeat, with the agent headers and the current status', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn()
    startUploadLoops()
    await settle()
    const [sent] = to(requests, SYNC)
    expect(sent!.init.method).toBe('POST')
    expect(sent!.init.headers).toEqual({
      'Content-Type': 'application/json',
      'x-tenant-id': 'tenant-1',
      Authorization: 'Bearer tok-1',
    })
    const body = bodyOf(sent!)
    expect(body.agentId).toBe('agent-1')
    expect(body.status).toBe('online')
    expect(body.events).toEqual([])
    expect(Object.keys(body)).toEqual(['agentId', 'status', 'events', 'batchTimestamp'])
  })

  it('sends the drained records with the tick’s input figures and anomaly, and zeros when the figures fail', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    native.queue.push(activity('a'), activity('b'))
    native.totals = { keyboardEvents: 7, mouseClicks: 2, mouseMovements: 40 }
    native.anomaly = { repetitive_input: true, no_app_switch: false, mouse_no_clicks: false, details: ['same key'] }
    signIn()
    startUploadLoops()
    await settle()
    const events = bodyOf(to(requests, SYNC)[0]!).events as Record<string, unknown>[]
    expect(events.map((e) => e.windowTitle)).toEqual(['a', 'b'])
    expect(events.every((e) => e.keyboardEvents === 7 && e.mouseEvents === 42)).toBe(true)
    expect(events[0]!.metadata).toEqual({ anomaly: native.anomaly })

    native.failing.set('get_input_stats', 'poisoned lock: another task failed inside')
    native.failing.set('check_anomalies', 'poisoned lock: another task failed inside')
    native.queue.push(activity('c'))
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    const later = bodyOf(to(requests, SYNC)[1]!).events as Record<string, unknown>[]
    expect(later).toHaveLength(1)
    expect(later[0]).toMatchObject({ keyboardEvents: 0, mouseEvents: 0 })
    expect(later[0]!.metadata).toBeUndefined()
  })

  it('still sends an empty batch when the queue cannot be drained', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    native.failing.set('drain_activities', 'poisoned lock: another task failed inside')
    signIn()
    startUploadLoops()
    await settle()
    expect(bodyOf(to(requests, SYNC)[0]!).events).toEqual([])
  })

  it('lets no upload tick start while one is in flight', async () => {
    let answer: (r: Response) => void = () => {}
    const { requests } = installFakeFetch(
      () =>
        new Promise<Response>((resolve) => {
          answer = resolve
        }),
    )
    signIn({ heartbeatInterval: 10 })
    startUploadLoops()
    await settle()
    // The first answer takes two periods, still within the 30 s limit.
    await vi.advanceTimersByTimeAsync(25_000)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(1)
    expect(uploadLoopState().syncInFlight).toBe(true)
    answer(jsonResponse({}))
    await settle()
    expect(uploadLoopState().syncInFlight).toBe(false)
    await vi.advanceTimersByTimeAsync(5_000)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(2)
  })

  it('starts afresh with an immediate batch when started again, as on a resume', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn()
    startUploadLoops()
    await settle()
    await vi.advanceTimersByTimeAsync(20_000)
    startUploadLoops()
    await settle()
    expect(to(requests, SYNC)).toHaveLength(2)
    // The period begins again at the second start.
    await vi.advanceTimersByTimeAsync(29_999)
    expect(to(requests, SYNC)).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(3)
  })
})

describe('timer periods from any server value', () => {
  const MAX = 2_147_483_647
  const DEFAULT = 'default' as const
  // Each value stands for every interval of the configuration: the upload
  // timer (default 30 s) and the screenshot timer (default 300 s).
  it.each([
    { name: '25 days', value: 2_200_000, period: MAX },
    { name: 'a number too large for any timer (1e400 reads as Infinity)', value: JSON.parse('1e400') as number, period: MAX },
    { name: 'just under the longest period', value: 2_147_483, period: 2_147_483_000 },
    { name: 'a fraction above the floor', value: 7.5, period: 7_500 },
    { name: 'a fraction under the floor', value: 4.999, period: 5_000 },
    { name: 'minus Infinity', value: -Infinity, period: 5_000 },
    { name: 'NaN', value: NaN, period: DEFAULT },
    { name: 'a text', value: '45', period: DEFAULT },
    { name: 'a boolean', value: true, period: DEFAULT },
  ])('$name gives one clear period', async ({ value, period }) => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    const interval = value as number
    signIn({ heartbeatInterval: interval, activitySyncInterval: interval, screenshotInterval: interval })
    startUploadLoops()
    await settle()
    const syncPeriod = period === DEFAULT ? 30_000 : period
    const shotPeriod = period === DEFAULT ? 300_000 : period
    // No flood: two seconds of tracking send the first batch and nothing else.
    await vi.advanceTimersByTimeAsync(2_000)
    await settle()
    expect([to(requests, SYNC).length, to(requests, SHOT).length]).toEqual([1, 0])
    await vi.advanceTimersByTimeAsync(syncPeriod - 2_001)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(2)
    // The screenshot timer, from the same start.
    resetUploadLoopsForTests()
    signIn({ heartbeatInterval: 2_200_000, activitySyncInterval: 2_200_000, screenshotInterval: interval })
    startUploadLoops()
    const shotsBefore = to(requests, SHOT).length
    await vi.advanceTimersByTimeAsync(shotPeriod - 1)
    await settle()
    expect(to(requests, SHOT).length - shotsBefore).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SHOT).length - shotsBefore).toBe(1)
  })
})

describe('answers whose body stalls', () => {
  // The head comes at once; the body starts and never ends, as from a server
  // that never closes the connection.
  it.each([
    { status: 500, queueAfter: ['a', 'b'], connected: false, line: ['[sync] Server returned', 500, ''] },
    { status: 403, queueAfter: ['a', 'b'], connected: false, line: ['[sync] Server returned', 403, ''] },
    { status: 400, queueAfter: [], connected: true, line: ['[sync] Batch rejected, dropping', 2, 'events:', 400, ''] },
  ])('$status: the tick ends at the 30 s limit and the loop goes on', async ({ status, queueAfter, connected, line }) => {
    let stall = true
    const { requests } = installFakeFetch(() =>
      stall ? new Response(stalledBody('{"error":{"code":"USER_'), { status }) : jsonResponse({}),
    )
    native.queue.push(activity('a'), activity('b'))
    signIn({ heartbeatInterval: 10 })
    useAgentStore.getState().setConnected(!connected)
    startUploadLoops()
    await settle()
    stall = false
    await vi.advanceTimersByTimeAsync(29_999)
    await settle()
    // Ticks fell due meanwhile and found the first still in flight.
    expect(uploadLoopState().syncInFlight).toBe(true)
    expect(to(requests, SYNC)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(uploadLoopState().syncInFlight).toBe(false)
    expect(native.queue.map((e) => e.window_title)).toEqual(queueAfter)
    expect(useAgentStore.getState().isConnected).toBe(connected)
    expect(errors).toEqual([line])
    // The next tick goes out on time, with the records that were put back.
    await vi.advanceTimersByTimeAsync(10_000)
    await settle()
    const syncs = to(requests, SYNC)
    expect(syncs).toHaveLength(2)
    expect((bodyOf(syncs[1]!).events as { windowTitle: string }[]).map((e) => e.windowTitle)).toEqual(queueAfter)
  })

  it('a huge answer body is not read past the bound', async () => {
    let pulled = 0
    const endless = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulled += 65536
        controller.enqueue(new Uint8Array(65536).fill(0x41))
      },
    })
    installFakeFetch((r) => (bodyOf(r).events as unknown[]).length ? new Response(endless, { status: 500 }) : jsonResponse({}))
    native.queue.push(activity('a'))
    signIn()
    startUploadLoops()
    await settle()
    await flushPromises(500)
    expect(uploadLoopState().syncInFlight).toBe(false)
    expect(pulled).toBeLessThanOrEqual(MAX_ANSWER_BYTES + 2 * 65536)
    expect(native.queue.map((e) => e.window_title)).toEqual(['a'])
    expect(errors).toEqual([['[sync] Server returned', 500, '']])
  })
})

describe('upload outcomes', () => {
  const SESSION_ENDED = 'Your session has ended. Sign in again to resume tracking.'
  interface Row {
    name: string
    answer: () => Response | Promise<Response>
    queueAfter: string[]
    /** What the page reports of the batch: its records stay on disk until then. */
    fate: 'delivered' | 'dropped' | 'returned'
    connected?: boolean
    endedWith?: string
    consoleLine?: unknown[]
  }
  const rows: Row[] = [
    { name: '200', answer: () => jsonResponse({ ok: true }), queueAfter: [], fate: 'delivered', connected: true },
    { name: '204', answer: () => new Response(null, { status: 204 }), queueAfter: [], fate: 'delivered', connected: true },
    { name: '401', answer: () => jsonResponse({}, 401), queueAfter: ['a', 'b'], fate: 'returned', endedWith: SESSION_ENDED },
    {
      name: '403 USER_INACTIVE',
      answer: () => jsonResponse({ error: { code: 'USER_INACTIVE' } }, 403),
      queueAfter: [],
      fate: 'dropped',
      endedWith: 'Your account is no longer active. Tracking has stopped.',
    },
    {
      name: '403 TENANT_INACTIVE (top-level code)',
      answer: () => jsonResponse({ code: 'TENANT_INACTIVE' }, 403),
      queueAfter: [],
      fate: 'dropped',
      endedWith: 'Your workspace is not active. Tracking has stopped.',
    },
    {
      name: '403 MODULE_DISABLED',
      answer: () => jsonResponse({ error: { code: 'MODULE_DISABLED' } }, 403),
      queueAfter: [],
      fate: 'dropped',
      endedWith: 'Activity tracking is not enabled for your workspace. Tracking has stopped.',
    },
    {
      name: '403 with an unknown code',
      answer: () => jsonResponse({ error: { code: 'SOMETHING_ELSE' } }, 403),
      queueAfter: ['a', 'b'],
      fate: 'returned',
      connected: false,
      consoleLine: ['[sync] Server returned', 403, '{"error":{"code":"SOMETHING_ELSE"}}'],
    },
    {
      name: '403 without a body',
      answer: () => new Response('', { status: 403 }),
      queueAfter: ['a', 'b'],
      fate: 'returned',
      connected: false,
      consoleLine: ['[sync] Server returned', 403, ''],
    },
    ...[400, 413, 422].map((status) => ({
      name: String(status),
      answer: () => new Response('too big', { status }),
      queueAfter: [],
      fate: 'dropped' as const,
      connected: true,
      consoleLine: ['[sync] Batch rejected, dropping', 2, 'events:', status, 'too big'],
    })),
    {
      name: '500',
      answer: () => new Response('down', { status: 500 }),
      queueAfter: ['a', 'b'],
      fate: 'returned',
      connected: false,
      consoleLine: ['[sync] Server returned', 500, 'down'],
    },
    {
      name: '302',
      answer: () => new Response('', { status: 302 }),
      queueAfter: ['a', 'b'],
      fate: 'returned',
      connected: false,
      consoleLine: ['[sync] Server returned', 302, ''],
    },
  ]

  it.each(rows)('$name', async (row) => {
    const { requests } = installFakeFetch((r) => (r.url === SYNC && bodyOf(r).status !== 'offline' ? row.answer() : jsonResponse({})))
    native.queue.push(activity('a'), activity('b'))
    signIn()
    // A connection state opposite to the expected one shows that the outcome set it.
    useAgentStore.getState().setConnected(row.connected !== true)
    startUploadLoops()
    await settle()

    expect(native.queue.map((e) => e.window_title)).toEqual(row.queueAfter)
    const settles = native.calls.filter((c) => c.cmd === 'settle_activity_batch')
    expect(settles.map((c) => c.args?.fate)).toEqual([row.fate])
    expect(native.out.size).toBe(0)
    expect(native.commands()).not.toContain('push_activity')
    const state = useAgentStore.getState()
    if (row.endedWith) {
      expect(state.config).toBeNull()
      expect(state.isTracking).toBe(false)
      expect(state.signedOutReason).toBe(row.endedWith)
      expect(uploadLoopState()).toEqual({ uploadsActive: false, syncInFlight: false, syncTimer: false, screenshotTimer: false })
      // The logout call goes out with the old token.
      const logout = requests.find((r) => r.url.endsWith('/api/v1/agent/logout'))
      expect((logout?.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-1')
      // No further upload, and no final batch when the tracking view stops the loops.
      stopUploadLoops()
      await vi.advanceTimersByTimeAsync(120_000)
      expect(to(requests, SYNC)).toHaveLength(1)
    } else {
      expect(state.isConnected).toBe(row.connected)
      expect(state.config).not.toBeNull()
      expect(uploadLoopState().uploadsActive).toBe(true)
      expect(state.pendingActivities).toBe(row.queueAfter.length)
      expect(state.lastSyncAt !== null).toBe(row.connected === true && row.consoleLine === undefined)
    }
    if (row.consoleLine) expect(errors).toContainEqual(row.consoleLine)
    else expect(errors).toEqual([])
  })

  it('puts the batch back and goes offline when no answer comes', async () => {
    const { requests } = installFakeFetch(() => Promise.reject(new TypeError('Load failed')))
    native.queue.push(activity('a'))
    signIn()
    startUploadLoops()
    await settle()
    expect(native.queue.map((e) => e.window_title)).toEqual(['a'])
    expect(useAgentStore.getState().isConnected).toBe(false)
    expect(errors).toHaveLength(1)
    expect(errors[0]![0]).toBe('[sync] Network error:')
    expect(String(errors[0]![1])).toContain('Load failed')
    // The records go out again with the next tick.
    installFakeFetch(() => jsonResponse({}))
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    expect(native.queue).toEqual([])
    expect(requests).toHaveLength(1)
  })

  it('counts an answer that does not come within 30 s as no answer', async () => {
    installFakeFetch((r) => new Promise((_, reject) => r.init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))))
    native.queue.push(activity('a'))
    signIn()
    startUploadLoops()
    await settle()
    await vi.advanceTimersByTimeAsync(29_999)
    expect(errors).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(errors[0]![0]).toBe('[sync] Network error:')
    expect(native.queue).toHaveLength(1)
  })

  it('keeps the records of a 401 for the first upload of the next session', async () => {
    let status = 401
    const { requests } = installFakeFetch((r) => (r.url === SYNC ? jsonResponse({}, status) : jsonResponse({})))
    native.queue.push(activity('a'), activity('b'))
    signIn()
    startUploadLoops()
    await settle()
    expect(useAgentStore.getState().config).toBeNull()

    status = 200
    signIn({ apiToken: 'tok-2' })
    startUploadLoops()
    await settle()
    const syncs = to(requests, SYNC)
    expect(syncs).toHaveLength(2)
    expect((syncs[1]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-2')
    expect((bodyOf(syncs[1]!).events as { windowTitle: string }[]).map((e) => e.windowTitle)).toEqual(['a', 'b'])
  })
})

describe('a batch on disk until its fate is known', () => {
  it('is taken under a number of its own, out of the queue until the answer comes', async () => {
    let answer: (r: Response) => void = () => {}
    installFakeFetch(() => new Promise<Response>((resolve) => (answer = resolve)))
    native.queue.push(activity('a'), activity('b'))
    signIn()
    startUploadLoops()
    await settle()
    const [take] = native.calls.filter((c) => c.cmd === 'drain_activities')
    const id = take?.args?.batch as number
    expect(Number.isInteger(id) && id >= 1 && id < 2 ** 32).toBe(true)
    // While the server has it, the batch is neither queued nor gone.
    expect(native.queue).toEqual([])
    expect(native.out.get(id)?.map((e) => e.window_title)).toEqual(['a', 'b'])
    answer(jsonResponse({}))
    await settle()
    expect(native.out.size).toBe(0)
    expect(native.calls.filter((c) => c.cmd === 'settle_activity_batch').map((c) => c.args)).toEqual([{ batch: id, fate: 'delivered' }])
  })

  it('goes back in one step, behind what came since, however large: no push per record', async () => {
    const backlog = Array.from({ length: 20_000 }, (_, i) => activity(`r${i}`))
    installFakeFetch(() => {
      // A sample lands while the server has the batch.
      native.queue.push(activity('since'))
      return new Response('down', { status: 503 })
    })
    native.queue.push(...backlog)
    signIn()
    startUploadLoops()
    await settle()
    expect(native.commands().filter((c) => c === 'settle_activity_batch')).toHaveLength(1)
    expect(native.commands()).not.toContain('push_activity')
    // At the end of the queue, in their order; the limit drops the oldest of the queue.
    expect(native.queue).toHaveLength(20_000)
    expect(native.queue[0]?.window_title).toBe('r0')
    expect(native.queue.at(-1)?.window_title).toBe('r19999')
    expect(native.out.size).toBe(0)
  })

  it('stays out when its report fails, for the native side to put back', async () => {
    installFakeFetch(() => new Response('down', { status: 500 }))
    native.failing.set('settle_activity_batch', 'the bridge is gone')
    native.queue.push(activity('a'))
    signIn()
    startUploadLoops()
    await settle()
    expect([...native.out.values()].flat().map((e) => e.window_title)).toEqual(['a'])
    expect(warnings).toContainEqual(['[sync] Could not report what became of a batch:', 'the bridge is gone'])
    // The loop goes on: the next tick takes a batch of its own number.
    native.failing.delete('settle_activity_batch')
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    const ids = native.calls.filter((c) => c.cmd === 'drain_activities').map((c) => c.args?.batch)
    expect(new Set(ids).size).toBe(2)
  })

  it('an empty batch needs no report', async () => {
    installFakeFetch(() => jsonResponse({}))
    signIn()
    startUploadLoops()
    await settle()
    expect(native.commands()).not.toContain('settle_activity_batch')
  })

  it('requeueEvents puts a batch back and nothing else', async () => {
    native.queue.push(activity('a'))
    installFakeFetch(() => new Promise<Response>(() => {}))
    signIn()
    startUploadLoops()
    await settle()
    const id = native.calls.find((c) => c.cmd === 'drain_activities')?.args?.batch as number
    native.queue.push(activity('since'))
    await requeueEvents({ id, events: [activity('a')] })
    expect(native.queue.map((e) => e.window_title)).toEqual(['since', 'a'])
    expect(native.out.size).toBe(0)
  })
})

describe('screenshots', () => {
  it('takes the first screenshot one full interval after the start, with the window of that moment', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn({ screenshotInterval: 120, blurScreenshots: true })
    useAgentStore.getState().setCurrentWindow('Firefox', 'Docs', 'https://docs.example.org')
    startUploadLoops()
    await settle()
    expect(to(requests, SHOT)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(119_999)
    expect(to(requests, SHOT)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    const shots = to(requests, SHOT)
    expect(shots).toHaveLength(1)
    expect(native.calls.find((c) => c.cmd === 'capture_screenshot')?.args).toEqual({ blur: true })
    const body = bodyOf(shots[0]!)
    expect(body).toMatchObject({
      agentId: 'agent-1',
      imageBase64: 'iVBORw0KGgo=',
      windowTitle: 'Docs',
      appName: 'Firefox',
      url: 'https://docs.example.org',
      blurred: true,
    })
    expect(useAgentStore.getState().screenshotsTaken).toBe(1)
    expect(useAgentStore.getState().lastScreenshotAt).not.toBeNull()
  })

  it.each([
    { name: 'idle', set: () => useAgentStore.getState().setIdle(true) },
    { name: 'paused', set: () => useAgentStore.getState().setPaused(true) },
    { name: 'not tracking', set: () => useAgentStore.setState({ isTracking: false }) },
  ])('takes none while $name, and does not make it up later', async ({ set }) => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    set()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(native.commands()).not.toContain('capture_screenshot')
    useAgentStore.setState({ isTracking: true, isIdle: false, isPaused: false })
    await vi.advanceTimersByTimeAsync(59_999)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(1)
  })

  it.each([
    { interval: null, period: 300_000 },
    { interval: 45, period: 45_000 },
    { interval: 0, period: 5_000 },
    { interval: -60, period: 5_000 },
  ])('takes them every $period ms for an interval of $interval', async ({ interval, period }) => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    signIn({ screenshotInterval: interval as number })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(period - 1)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(period)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(2)
  })

  it('takes none when the server turned screenshots off', async () => {
    installFakeFetch(() => jsonResponse({}))
    signIn({ screenshotInterval: 60, screenshotsEnabled: false })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(600_000)
    expect(native.commands()).not.toContain('capture_screenshot')
    expect(uploadLoopState().screenshotTimer).toBe(false)
  })

  it('never takes one when paused more often than the interval', async () => {
    installFakeFetch(() => jsonResponse({}))
    signIn({ screenshotInterval: 60 })
    for (let i = 0; i < 5; i++) {
      startUploadLoops()
      await vi.advanceTimersByTimeAsync(50_000)
      stopUploadLoops()
      await vi.advanceTimersByTimeAsync(20_000)
    }
    expect(native.commands()).not.toContain('capture_screenshot')
  })

  it('stops only the screenshots on MODULE_DISABLED, until the next start', async () => {
    const { requests } = installFakeFetch((r) =>
      r.url === SHOT ? jsonResponse({ error: { code: 'MODULE_DISABLED' } }, 403) : jsonResponse({}),
    )
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(warnings).toContainEqual(['[screenshots] Screenshots are not enabled for this workspace; capture stopped.'])
    expect(uploadLoopState()).toMatchObject({ uploadsActive: true, syncTimer: true, screenshotTimer: false })
    const syncsBefore = to(requests, SYNC).length
    await vi.advanceTimersByTimeAsync(300_000)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(1)
    expect(to(requests, SYNC).length).toBeGreaterThan(syncsBefore)
    expect(useAgentStore.getState().config).not.toBeNull()

    startUploadLoops()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(2)
    expect(uploadLoopState().screenshotTimer).toBe(false)
  })

  it('ends the session on an account-state code', async () => {
    installFakeFetch((r) => (r.url === SHOT ? jsonResponse({ error: { code: 'TENANT_INACTIVE' } }, 403) : jsonResponse({})))
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(useAgentStore.getState().config).toBeNull()
    expect(useAgentStore.getState().signedOutReason).toBe('Your workspace is not active. Tracking has stopped.')
    expect(uploadLoopState().uploadsActive).toBe(false)
  })

  it.each([
    { name: 'a 403 without a known code', answer: () => jsonResponse({ error: { code: 'NOPE' } }, 403), line: null },
    { name: 'a 500', answer: () => new Response('', { status: 500 }), line: ['[screenshots] Upload failed with status', 500] },
  ])('leaves everything as it was on $name, and does not touch the connection state', async ({ answer, line }) => {
    installFakeFetch((r) => (r.url === SHOT ? answer() : jsonResponse({})))
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    const state = useAgentStore.getState()
    expect(state.config).not.toBeNull()
    expect(state.isConnected).toBe(true)
    expect(state.screenshotsTaken).toBe(0)
    expect(uploadLoopState().screenshotTimer).toBe(true)
    expect(warnings).toEqual(line ? [line] : [])
  })

  it('reports a failed capture and tries again one interval later', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({}))
    native.failing.set('capture_screenshot', 'screenshot task failed: no monitor')
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(warnings).toEqual([['[screenshots] Capture/upload failed:', 'screenshot task failed: no monitor']])
    expect(to(requests, SHOT)).toHaveLength(0)
    native.failing.delete('capture_screenshot')
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(to(requests, SHOT)).toHaveLength(1)
  })
})

describe('stopUploadLoops', () => {
  it('stops both timers and sends one final offline batch with a 5 s limit', async () => {
    const { requests } = installFakeFetch((r) =>
      bodyOf(r).status === 'offline'
        ? new Promise((_, reject) => r.init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))
        : jsonResponse({}),
    )
    native.queue.push(activity('a'))
    signIn({ screenshotInterval: 60 })
    startUploadLoops()
    await settle()
    stopUploadLoops()
    expect(uploadLoopState()).toMatchObject({ uploadsActive: false, syncTimer: false, screenshotTimer: false })
    const final = to(requests, SYNC)[1]!
    expect(bodyOf(final)).toMatchObject({ agentId: 'agent-1', status: 'offline', events: [] })
    expect((final.init.headers as Record<string, string>)['x-tenant-id']).toBe('tenant-1')
    await vi.advanceTimersByTimeAsync(4_999)
    expect(final.init.signal?.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(final.init.signal?.aborted).toBe(true)
    await vi.advanceTimersByTimeAsync(600_000)
    await settle()
    expect(to(requests, SYNC)).toHaveLength(2)
    expect(requests.filter((r) => r.url === SHOT)).toHaveLength(0)
    // Neither the failure nor the stop says anything or changes the page.
    expect(errors).toEqual([])
    expect(useAgentStore.getState().isConnected).toBe(true)
  })

  it('lets an upload in flight finish with its own outcome', async () => {
    let answer: (r: Response) => void = () => {}
    installFakeFetch((r) =>
      bodyOf(r).status === 'offline'
        ? jsonResponse({})
        : new Promise<Response>((resolve) => {
            answer = resolve
          }),
    )
    native.queue.push(activity('a'))
    signIn()
    startUploadLoops()
    await settle()
    stopUploadLoops()
    answer(new Response('', { status: 503 }))
    await settle()
    expect(native.queue.map((e) => e.window_title)).toEqual(['a'])
    expect(useAgentStore.getState().isConnected).toBe(false)
  })
})
