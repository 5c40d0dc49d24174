import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from '../store/agentStore'
import type { AgentConfig } from '../store/config'
import { flushPromises, hangingFetch, installFakeFetch, jsonResponse, testConfig, type FetchRequest } from '../testing/fakes'
import { signOut } from '../session/signOut'
import { sampleTick } from '../screens/tracking/sampling'
import { activity, installFakeNative, queueOwnedBy, type FakeNative } from './fakeNative'
import { resetOutstandingForTests } from './outstanding'
import { QUEUE_OWNER_KEY } from './queueOwner'
import { installQuitHook, LOGOUT_WAIT_MS, prepareForQuit, resetQuitForTests } from './quit'
import { resetUploadLoopsForTests, startUploadLoops } from './uploadLoops'

const A = testConfig({ serverUrl: 'https://a.example', userEmail: 'ana@a.example', agentId: 'agent-a', apiToken: 'tok-a' })
const B = testConfig({ serverUrl: 'https://b.example', userEmail: 'bo@b.example', agentId: 'agent-b', apiToken: 'tok-b' })

let native: FakeNative
let requests: FetchRequest[]

const settle = () => flushPromises(300)
const state = () => useAgentStore.getState()
const titles = () => native.queue.map((e) => e.window_title)
const paths = () => requests.map((r) => r.url.slice(r.url.lastIndexOf('/') + 1))

/** A server that answers calls without records at once and never answers a batch with records. */
function serverHoldingBatches(others: (r: FetchRequest) => Response | Promise<Response> = () => jsonResponse({})) {
  ;({ requests } = installFakeFetch((r) => {
    const events = r.url.endsWith('/sync') ? (JSON.parse(r.init.body as string).events as unknown[]) : []
    return events.length > 0 ? hangingFetch(r) : others(r)
  }))
}

async function signInAs(config: AgentConfig) {
  state().setConfig(config)
  await settle()
}

/** How long the way out took, in the page's (fake) time, and that it ended. */
async function timedQuit(): Promise<number> {
  const start = Date.now()
  let done = false
  void prepareForQuit().then(() => (done = true))
  for (let i = 0; i < 100 && !done; i++) await vi.advanceTimersByTimeAsync(50)
  expect(done).toBe(true)
  return Date.now() - start
}

beforeEach(() => {
  vi.useFakeTimers()
  resetUploadLoopsForTests()
  resetOutstandingForTests()
  resetQuitForTests()
  useAgentStore.setState(initialAgentState())
  native = installFakeNative(queueOwnedBy(A))
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  resetUploadLoopsForTests()
  vi.useRealTimers()
})

describe('the way out', () => {
  it('puts an upload still waiting for its answer back into the queue, at once, and sends nothing more', async () => {
    serverHoldingBatches()
    await signInAs(A)
    native.queue.push(activity('a1'), activity('a2'))
    state().setTracking(true)
    startUploadLoops()
    await settle()
    expect(titles()).toEqual([])
    const took = await timedQuit()
    expect(took).toBeLessThan(500)
    expect(titles()).toEqual(['a1', 'a2'])
    const sent = requests.length
    await vi.advanceTimersByTimeAsync(120_000)
    expect(requests).toHaveLength(sent)
  })

  it('after a sign-out: the final batch goes back to the queue for its account, and the logout call leaves first', async () => {
    serverHoldingBatches()
    await signInAs(A)
    native.queue.push(activity('a1'), activity('a2'), activity('a3'))
    await signOut()
    await settle()
    expect(paths()).toEqual(['sync'])
    await timedQuit()
    expect(paths()).toEqual(['sync', 'logout'])
    expect((requests[1]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-a')
    expect(titles()).toEqual(['a1', 'a2', 'a3'])
    expect(native.file()[QUEUE_OWNER_KEY]).toEqual({ serverUrl: A.serverUrl, tenantId: 'tenant-1', userEmail: A.userEmail })
  })

  it('sends no batch that was about to leave when the way out began; its records go back', async () => {
    serverHoldingBatches()
    let release: () => void = () => {}
    await signInAs(A)
    native.queue.push(activity('a1'))
    native.override = (call) =>
      call.cmd === 'get_input_stats' ? new Promise((resolve) => (release = () => resolve(native.totals))) : undefined
    void signOut()
    await settle()
    // The final batch has taken the records and waits for the input figures.
    expect(titles()).toEqual([])
    const quit = timedQuit()
    release()
    await quit
    expect(paths()).toEqual(['logout'])
    expect(titles()).toEqual(['a1'])
  })

  it('waits for a logout call that gets no answer only so long', async () => {
    ;({ requests } = installFakeFetch((r) => (r.url.endsWith('/logout') ? hangingFetch(r) : jsonResponse({}))))
    await signInAs(A)
    await signOut()
    await settle()
    expect(paths()).toEqual(['logout'])
    const took = await timedQuit()
    expect(took).toBeGreaterThanOrEqual(LOGOUT_WAIT_MS)
    expect(took).toBeLessThan(LOGOUT_WAIT_MS + 500)
  })

  it('queues a sample of the new account that waited for its claim', async () => {
    serverHoldingBatches()
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') return { app_name: 'Mail', title: 'b1', url: null, timestamp: 't' }
      return undefined
    }
    await signInAs(A)
    native.queue.push(activity('a1'))
    await signOut()
    await signInAs(B)
    void sampleTick(300)
    await settle()
    expect(native.commands()).not.toContain('push_activity')
    await timedQuit()
    // A's records went back to the queue and B's claim, run on the way out, dropped them.
    expect(titles()).toEqual(['b1'])
  })

  it('waits for a sample that had only begun when the way out came', async () => {
    ;({ requests } = installFakeFetch(() => jsonResponse({})))
    let release: () => void = () => {}
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') {
        return new Promise((resolve) => (release = () => resolve({ app_name: 'Mail', title: 'a1', url: null, timestamp: 't' })))
      }
      return undefined
    }
    await signInAs(A)
    void sampleTick(300)
    await settle()
    let done = false
    void prepareForQuit().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(300)
    expect(done).toBe(false)
    release()
    await vi.advanceTimersByTimeAsync(50)
    expect(done).toBe(true)
    expect(titles()).toEqual(['a1'])
  })

  it('makes one last claim for samples that waited while the queue file was held, and writes them', async () => {
    ;({ requests } = installFakeFetch(() => jsonResponse({})))
    let n = 0
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') return { app_name: 'Mail', title: `b${n++}`, url: null, timestamp: 't' }
      return undefined
    }
    native.queue.push(activity('a1'))
    native.failing.set('drain_activities', 'the activity queue could not be read (database is locked); its records stay queued')
    await signInAs(B)
    for (let i = 0; i < 2000; i++) void sampleTick(300)
    await settle()
    expect(native.commands()).not.toContain('push_activity')
    // The file is free again by the time the agent ends.
    native.failing.delete('drain_activities')
    await timedQuit()
    expect(titles()).toHaveLength(2000)
    expect(titles()[0]).toBe('b0')
    expect(titles()).not.toContain('a1')
  })

  it('answers at once when nothing is under way, and is the same answer when asked again', async () => {
    installQuitHook()
    ;({ requests } = installFakeFetch(() => jsonResponse({})))
    const first = window.__brenzoQuit!()
    expect(window.__brenzoQuit!()).toBe(first)
    await expect(first).resolves.toBeNull()
    expect(requests).toHaveLength(0)
  })
})
