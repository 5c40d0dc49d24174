import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ActiveWindow, ActivityEvent } from '../../bridge/types'
import { initialAgentState, useAgentStore } from '../../store/agentStore'
import { installFakeBridge } from '../../testing/fakes'
import { breakCheck, sampleTick } from './sampling'
import { NO_ANOMALY, nativeResponder, testConfig, type NativeScript } from './testSupport'
import { ownQueueForTests, resetQueueOwnerForTests } from '../../sync/queueOwner'

const browser: ActiveWindow = {
  app_name: 'Firefox',
  title: 'Pull requests · GitHub',
  url: 'https://github.com/pulls',
  timestamp: '2000-01-01T00:00:00Z',
}
const editor: ActiveWindow = { app_name: 'Code', title: 'main.ts', url: null, timestamp: '2000-01-01T00:00:00Z' }
const nameless: ActiveWindow = { app_name: '', title: '', url: null, timestamp: '2000-01-01T00:00:00Z' }

const state = () => useAgentStore.getState()

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
  useAgentStore.setState({ config: testConfig(), isTracking: true })
  // Signed in: the queue has been claimed for this account.
  resetQueueOwnerForTests()
  ownQueueForTests(testConfig())
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date('2026-03-02T10:00:00.000Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

function pushedEvents(calls: { cmd: string; args?: Record<string, unknown> }[]): ActivityEvent[] {
  return calls.filter((c) => c.cmd === 'push_activity').map((c) => c.args?.event as ActivityEvent)
}

describe('sampleTick', () => {
  it.each<{
    name: string
    script: NativeScript
    threshold: number
    cmds: string[]
    event: Partial<ActivityEvent>
    apps: Record<string, number>
    urls: Record<string, number>
  }>([
    {
      name: 'an active browser window is a site visit',
      script: { idle: 5, window: browser, queueLength: 7 },
      threshold: 300,
      cmds: ['get_idle_time', 'get_active_window', 'record_app_focus', 'check_anomalies', 'push_activity'],
      event: { event_type: 'url_visit', app_name: 'Firefox', url: 'https://github.com/pulls' },
      apps: { Firefox: 10 },
      urls: { 'https://github.com/pulls': 10 },
    },
    {
      name: 'an idle browser window keeps its address but adds no time',
      script: { idle: 300, window: browser },
      threshold: 300,
      cmds: ['get_idle_time', 'get_active_window', 'check_anomalies', 'push_activity'],
      event: { event_type: 'idle', app_name: 'Firefox', url: 'https://github.com/pulls' },
      apps: {},
      urls: {},
    },
    {
      name: 'an application without address is app usage',
      script: { idle: 0, window: editor },
      threshold: 300,
      cmds: ['get_idle_time', 'get_active_window', 'record_app_focus', 'check_anomalies', 'push_activity'],
      event: { event_type: 'app_usage', app_name: 'Code', window_title: 'main.ts', url: null },
      apps: { Code: 10 },
      urls: {},
    },
    {
      name: 'a window without a name is recorded but not counted',
      script: { idle: 0, window: nameless },
      threshold: 300,
      cmds: ['get_idle_time', 'get_active_window', 'check_anomalies', 'push_activity'],
      event: { event_type: 'app_usage', app_name: '', url: null },
      apps: {},
      urls: {},
    },
    {
      name: 'a threshold of 0 makes every sample idle',
      script: { idle: 0, window: browser },
      threshold: 0,
      cmds: ['get_idle_time', 'get_active_window', 'check_anomalies', 'push_activity'],
      event: { event_type: 'idle' },
      apps: {},
      urls: {},
    },
  ])('$name', async ({ script, threshold, cmds, event, apps, urls }) => {
    const bridge = installFakeBridge(nativeResponder(script))
    await sampleTick(threshold)
    expect(bridge.commands()).toEqual(cmds)
    const [pushed] = pushedEvents(bridge.calls)
    expect(pushed).toMatchObject({ ...event, duration_seconds: 10, timestamp: '2026-03-02T10:00:00.000Z', metadata: null })
    expect(Object.keys(pushed!)).toEqual([
      'event_type',
      'app_name',
      'window_title',
      'url',
      'duration_seconds',
      'timestamp',
      'metadata',
    ])
    expect(Object.fromEntries(state().todayApps)).toEqual(apps)
    expect(Object.fromEntries(state().todayUrls)).toEqual(urls)
    expect(state().currentApp).toBe(pushed!.app_name)
    expect(state().currentUrl).toBe(pushed!.url ?? '')
  })

  it('stores the queue length and names the focused application', async () => {
    const bridge = installFakeBridge(nativeResponder({ idle: 1, window: browser, queueLength: 42 }))
    await sampleTick(300)
    expect(state().pendingActivities).toBe(42)
    expect(bridge.calls.find((c) => c.cmd === 'record_app_focus')?.args).toEqual({ appName: 'Firefox' })
  })

  it.each([
    ['one anomaly flag attaches the report', { ...NO_ANOMALY, mouse_no_clicks: true, details: ['x'] }, true],
    ['no flag set gives no metadata', { ...NO_ANOMALY, details: ['ignored'] }, false],
  ])('%s', async (_name, report, attached) => {
    const bridge = installFakeBridge(nativeResponder({ anomalies: report }))
    await sampleTick(300)
    expect(pushedEvents(bridge.calls)[0]!.metadata).toEqual(attached ? { anomaly: report } : null)
  })

  it('a failing anomaly check still queues the event, without metadata', async () => {
    const bridge = installFakeBridge(
      nativeResponder({
        anomalies: () => {
          throw 'poisoned lock: another task failed inside'
        },
      }),
    )
    await sampleTick(300)
    expect(pushedEvents(bridge.calls)).toHaveLength(1)
    expect(pushedEvents(bridge.calls)[0]!.metadata).toBeNull()
  })

  it.each([
    ['get_idle_time', ['get_idle_time'], false],
    ['get_active_window', ['get_idle_time', 'get_active_window'], true],
    ['push_activity', ['get_idle_time', 'get_active_window', 'record_app_focus', 'check_anomalies', 'push_activity'], true],
  ])('a failing %s ends the sample with a warning', async (failing, cmds, idleStored) => {
    const base = nativeResponder({ idle: 999, window: editor })
    const bridge = installFakeBridge((call) => {
      if (call.cmd === failing) throw 'boom'
      return base(call)
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    // Not idle before: an idle answer would store the new idle state.
    await sampleTick(failing === 'push_activity' ? 1_000_000 : 300)
    expect(bridge.commands()).toEqual(cmds)
    expect(warn).toHaveBeenCalledWith('[tracking] poll failed:', 'boom')
    expect(state().pendingActivities).toBe(0)
    if (failing !== 'push_activity') expect(state().isIdle).toBe(idleStored)
  })
})

describe('idle adjustment when a sample turns idle', () => {
  it.each([
    [100, 300, 0, 100],
    [500, 300, 200, 300],
    [0, 300, 0, 0],
  ])('active %i with threshold %i becomes %i active, %i idle', async (active, threshold, activeAfter, idleAfter) => {
    installFakeBridge(nativeResponder({ idle: threshold }))
    useAgentStore.setState({ activeDuration: active, idleDuration: 0 })
    await sampleTick(threshold)
    expect(state().activeDuration).toBe(activeAfter)
    expect(state().idleDuration).toBe(idleAfter)
  })

  it('moves nothing more while the user stays idle', async () => {
    installFakeBridge(nativeResponder({ idle: 900 }))
    useAgentStore.setState({ activeDuration: 500 })
    await sampleTick(300)
    useAgentStore.setState({ activeDuration: 250 })
    await sampleTick(300)
    expect(state().activeDuration).toBe(250)
    expect(state().idleDuration).toBe(300)
  })
})

describe('breakCheck', () => {
  const at = (hhmm: string) => {
    const [h, m] = hhmm.split(':').map(Number)
    return new Date(2026, 2, 2, h, m, 0)
  }
  const entry = (startTime: string, endTime: string, enabled = true) => ({ name: 'b', startTime, endTime, enabled })

  it('enters at the start and leaves at the end of a break', () => {
    useAgentStore.setState({ breakSchedule: [entry('12:00', '13:00')] })
    const seen: [string, boolean, boolean, string | null][] = []
    for (const time of ['11:59', '12:00', '12:59', '13:00']) {
      breakCheck(at(time))
      seen.push([time, state().isOnBreak, state().isPaused, state().breakEndsAt])
    }
    expect(seen).toEqual([
      ['11:59', false, false, null],
      ['12:00', true, true, '13:00'],
      ['12:59', true, true, '13:00'],
      ['13:00', false, false, null],
    ])
  })

  it.each([
    ['a one-digit hour', [entry('9:00', '10:00')], '09:30'],
    ['a break across midnight', [entry('22:00', '02:00')], '23:00'],
    ['a disabled entry', [entry('12:00', '13:00', false)], '12:30'],
    ['an entry with non-text times', [{ name: 'x', startTime: 1200, endTime: 1300, enabled: true }], '12:30'],
  ])('%s never matches', (_name, schedule, time) => {
    useAgentStore.setState({ breakSchedule: schedule as never })
    breakCheck(at(time))
    expect(state().isOnBreak).toBe(false)
    expect(state().isPaused).toBe(false)
  })

  it('overlapping entries: the first match gives the end, the break lasts while any matches', () => {
    useAgentStore.setState({ breakSchedule: [entry('12:00', '12:30'), entry('12:15', '13:00')] })
    breakCheck(at('12:20'))
    expect(state().breakEndsAt).toBe('12:30')
    breakCheck(at('12:45'))
    expect([state().isOnBreak, state().breakEndsAt]).toEqual([true, '12:30'])
    breakCheck(at('13:00'))
    expect([state().isOnBreak, state().isPaused]).toEqual([false, false])
  })

  it('a manual pause in force when the break begins ends with the break, and only then', () => {
    useAgentStore.setState({ breakSchedule: [entry('12:00', '13:00')], isPaused: true })
    breakCheck(at('11:00'))
    expect(state().isPaused).toBe(true)
    breakCheck(at('12:00'))
    expect([state().isOnBreak, state().isPaused]).toEqual([true, true])
    breakCheck(at('13:00'))
    expect([state().isOnBreak, state().isPaused]).toEqual([false, false])
  })

  it('does nothing while not tracking', () => {
    useAgentStore.setState({ isTracking: false, breakSchedule: [entry('12:00', '13:00')] })
    breakCheck(at('12:30'))
    expect(state().isOnBreak).toBe(false)
  })
})
