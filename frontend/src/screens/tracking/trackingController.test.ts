import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore, type AgentStore } from '../../store/agentStore'
import { flushPromises, installFakeBridge } from '../../testing/fakes'
import { startUploadLoops, stopUploadLoops } from '../../sync/uploadLoops'
import { startTrackingController } from './trackingController'
import { nativeResponder, testConfig } from './testSupport'
import { ownQueueForTests, resetQueueOwnerForTests } from '../../sync/queueOwner'

vi.mock('../../sync/uploadLoops', () => ({
  startUploadLoops: vi.fn(),
  stopUploadLoops: vi.fn(),
}))

const state = () => useAgentStore.getState()
let dispose: (() => void) | null = null
let bridge: ReturnType<typeof installFakeBridge>

const trackingFlags = () => bridge.calls.filter((c) => c.cmd === 'set_tracking').map((c) => c.args?.tracking)
const samples = () => bridge.calls.filter((c) => c.cmd === 'push_activity').length

async function change(fields: Partial<AgentStore>) {
  useAgentStore.setState(fields)
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(new Date(2026, 2, 2, 9, 0, 0))
  useAgentStore.setState(initialAgentState())
  useAgentStore.setState({ config: testConfig() })
  // Signed in: the queue has been claimed for this account.
  resetQueueOwnerForTests()
  ownQueueForTests(testConfig())
  bridge = installFakeBridge(nativeResponder({ idle: 1 }))
  vi.mocked(startUploadLoops).mockClear()
  vi.mocked(stopUploadLoops).mockClear()
  dispose = startTrackingController()
})

afterEach(() => {
  dispose?.()
  dispose = null
  vi.useRealTimers()
})

describe('tracking run', () => {
  it('at mount only switches the native flag off', async () => {
    await flushPromises()
    expect(trackingFlags()).toEqual([false])
    expect(startUploadLoops).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(samples()).toBe(0)
    expect(state().activeDuration).toBe(0)
  })

  it('start: flag on, uploads, session start, first sample after 10 s, one count a second', async () => {
    state().setTracking(true)
    await flushPromises()
    expect(trackingFlags()).toEqual([false, true])
    expect(startUploadLoops).toHaveBeenCalledTimes(1)
    expect(state().sessionStartedAt).toBe(new Date(2026, 2, 2, 9, 0, 0).toISOString())
    await vi.advanceTimersByTimeAsync(9_999)
    expect(samples()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(samples()).toBe(1)
    expect(state().activeDuration).toBe(10)
  })

  it('pause stops samples, counter and uploads; resume keeps the session start', async () => {
    state().setTracking(true)
    await vi.advanceTimersByTimeAsync(20_000)
    const started = state().sessionStartedAt
    state().setPaused(true)
    await flushPromises()
    expect(stopUploadLoops).toHaveBeenCalledTimes(1)
    expect(trackingFlags()).toEqual([false, true, false])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(samples()).toBe(2)
    expect(state().activeDuration).toBe(20)

    state().setPaused(false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(samples()).toBe(3)
    expect(state().activeDuration).toBe(30)
    expect(state().sessionStartedAt).toBe(started)
    expect(startUploadLoops).toHaveBeenCalledTimes(2)
  })

  it('the counter adds idle seconds after an idle sample', async () => {
    bridge = installFakeBridge(nativeResponder({ idle: 1000 }))
    state().setTracking(true)
    await vi.advanceTimersByTimeAsync(15_000)
    // 10 s counted active, moved to idle by the sample, then 5 idle seconds.
    expect([state().activeDuration, state().idleDuration]).toEqual([0, 15])
  })

  it('takes the idle threshold of the configuration, 0 included', async () => {
    await change({ config: testConfig({ idleThreshold: 0 }) })
    state().setTracking(true)
    await vi.advanceTimersByTimeAsync(10_000)
    const pushed = bridge.calls.find((c) => c.cmd === 'push_activity')
    expect((pushed?.args?.event as { event_type: string }).event_type).toBe('idle')
  })

  it('a refused native flag is logged and tracking goes on', async () => {
    const base = nativeResponder({ idle: 1 })
    bridge = installFakeBridge((call) => {
      if (call.cmd === 'set_tracking' && call.args?.tracking === true) throw 'poisoned lock: another task failed inside'
      return base(call)
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    state().setTracking(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(error).toHaveBeenCalledWith('[tracking] set_tracking failed:', 'poisoned lock: another task failed inside')
    expect(samples()).toBe(1)
  })

  it('unmounting ends a run', async () => {
    state().setTracking(true)
    await flushPromises()
    dispose!()
    dispose = null
    expect(stopUploadLoops).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(samples()).toBe(0)
    expect(state().activeDuration).toBe(0)
  })

  it('a stop followed by a wait ends the run while the configuration still exists', async () => {
    state().setTracking(true)
    await flushPromises()
    let configAtStop: unknown = 'not called'
    vi.mocked(stopUploadLoops).mockImplementation(() => {
      configAtStop = state().config
    })
    state().setTracking(false)
    await Promise.resolve()
    state().logout()
    expect(configAtStop).not.toBeNull()
    expect(configAtStop).not.toBe('not called')
  })

  it('a session ended by the server is seen as one step: no configuration at the stop', async () => {
    state().setTracking(true)
    await flushPromises()
    let configAtStop: unknown = 'not called'
    vi.mocked(stopUploadLoops).mockImplementation(() => {
      configAtStop = state().config
    })
    state().sessionEnded('Your session has ended. Please sign in again.')
    await flushPromises()
    expect(configAtStop).toBeNull()
  })
})

describe('breaks while tracking', () => {
  const lunch = [{ name: 'Lunch', startTime: '12:00', endTime: '13:00', enabled: true }]

  it('a start inside a break window pauses at once; the end of the window resumes', async () => {
    vi.setSystemTime(new Date(2026, 2, 2, 12, 10, 0))
    await change({ breakSchedule: lunch })
    state().setTracking(true)
    await flushPromises()
    expect([state().isOnBreak, state().isPaused, state().breakEndsAt]).toEqual([true, true, '13:00'])
    expect(trackingFlags()).toEqual([false, true, false])
    await vi.advanceTimersByTimeAsync(49 * 60_000)
    expect(state().isOnBreak).toBe(true)
    expect(samples()).toBe(0)
    await vi.advanceTimersByTimeAsync(60_000 + 30_000)
    expect([state().isOnBreak, state().isPaused]).toEqual([false, false])
    expect(trackingFlags().at(-1)).toBe(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(samples()).toBeGreaterThan(0)
  })

  it('a stop ends the break; a later start inside the window enters it again', async () => {
    vi.setSystemTime(new Date(2026, 2, 2, 12, 10, 0))
    await change({ breakSchedule: lunch })
    state().setTracking(true)
    await flushPromises()
    state().setTracking(false)
    await flushPromises()
    expect([state().isOnBreak, state().breakEndsAt, state().isPaused]).toEqual([false, null, false])
    state().setTracking(true)
    await flushPromises()
    expect([state().isOnBreak, state().isPaused]).toEqual([true, true])
  })

  it('a new schedule is checked at once', async () => {
    vi.setSystemTime(new Date(2026, 2, 2, 12, 10, 0))
    state().setTracking(true)
    await flushPromises()
    expect(state().isOnBreak).toBe(false)
    await change({ breakSchedule: lunch })
    expect(state().isOnBreak).toBe(true)
  })
})
