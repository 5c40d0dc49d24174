import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from '../store/agentStore'
import { stripToken, type AgentConfig } from '../store/config'
import { flushPromises, hangingFetch, installFakeFetch, jsonResponse, testConfig, type FetchRequest } from '../testing/fakes'
import { restoreSession } from '../session/restoreSession'
import { signOut } from '../session/signOut'
import { sampleTick } from '../screens/tracking/sampling'
import { activity, installFakeNative, queueOwnedBy, type FakeNative } from './fakeNative'
import { claimQueue, MAX_WAITING_SAMPLES, QUEUE_OWNER_KEY, resetQueueOwnerForTests, whenOwnQueue } from './queueOwner'
import { resetUploadLoopsForTests, startUploadLoops } from './uploadLoops'

const A = testConfig({ serverUrl: 'https://a.example', userEmail: 'ana@a.example', agentId: 'agent-a', apiToken: 'tok-a' })
const B = testConfig({ serverUrl: 'https://b.example', userEmail: 'bo@b.example', agentId: 'agent-b', apiToken: 'tok-b' })
const DISCARDED = '[sync] Discarded queued activity records of another account:'

let native: FakeNative
let warnings: unknown[][]
let requests: FetchRequest[]
let failServer: string | null

const settle = () => flushPromises(300)
const state = () => useAgentStore.getState()
const titles = () => native.queue.map((e) => e.window_title)
/** Window titles that went out to a server, in order. */
const uploadedTo = (server: string) =>
  requests
    .filter((r) => r.url === `${server}/api/v1/agent/sync`)
    .flatMap((r) => (JSON.parse(r.init.body as string).events as { windowTitle: string }[]).map((e) => e.windowTitle))

/** A new page on the same disk: what this page knew of the owner is gone. */
function restart() {
  resetUploadLoopsForTests()
  useAgentStore.setState(initialAgentState())
}

async function signInAs(config: AgentConfig) {
  state().setConfig(config)
  await settle()
}

/** A signed-in run: tracking starts, the given records are sampled after the first upload, then the user signs out. */
async function trackThenSignOut(config: AgentConfig, records: string[]) {
  await signInAs(config)
  state().setTracking(true)
  startUploadLoops()
  await settle()
  native.queue.push(...records.map(activity))
  await signOut()
  await settle()
}

beforeEach(() => {
  vi.useFakeTimers()
  restart()
  native = installFakeNative()
  warnings = []
  failServer = null
  vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => void warnings.push(args))
  vi.spyOn(console, 'error').mockImplementation(() => {})
  ;({ requests } = installFakeFetch((r) =>
    failServer && r.url.startsWith(failServer) ? Promise.reject(new TypeError('Load failed')) : jsonResponse({}),
  ))
})

afterEach(() => {
  resetUploadLoopsForTests()
  vi.useRealTimers()
})

describe('records and the account they were tracked under', () => {
  it('sign-out sends what is queued with its own token; the next account finds nothing of it', async () => {
    await trackThenSignOut(A, ['a1', 'a2'])
    expect(uploadedTo(A.serverUrl)).toEqual(['a1', 'a2'])
    await trackThenSignOut(B, ['b1'])
    expect(uploadedTo(B.serverUrl)).toEqual(['b1'])
    expect(warnings).toEqual([])
  })

  // The final batch of A finds A's server unreachable: A's records stay
  // queued, noted as A's, across a restart.
  it.each([
    {
      name: 'another account on another server',
      next: B,
      reaches: [],
      dropped: 2,
    },
    {
      name: 'another account on the same server',
      next: testConfig({ ...A, userEmail: 'eve@a.example', agentId: 'agent-e', apiToken: 'tok-e' }),
      reaches: [],
      dropped: 2,
    },
    {
      name: 'the same account in another workspace',
      next: testConfig({ ...A, tenantId: 'tenant-2', agentId: 'agent-w', apiToken: 'tok-w' }),
      reaches: [],
      dropped: 2,
    },
    {
      name: 'the same account again, with a new agent and token, the e-mail in other capitals',
      next: testConfig({ ...A, userEmail: 'Ana@A.example', agentId: 'agent-a2', apiToken: 'tok-a2' }),
      reaches: ['a1', 'a2'],
      dropped: 0,
    },
  ])('a failed final batch, a restart, then $name', async ({ next, reaches, dropped }) => {
    failServer = A.serverUrl
    await trackThenSignOut(A, ['a1', 'a2'])
    expect(titles()).toEqual(['a1', 'a2'])
    expect(native.file()[QUEUE_OWNER_KEY]).toEqual({ serverUrl: A.serverUrl, tenantId: 'tenant-1', userEmail: A.userEmail })
    failServer = null
    restart()
    await restoreSession()
    await signInAs(next)
    expect(warnings).toEqual(dropped ? [[DISCARDED, dropped]] : [])
    state().setTracking(true)
    startUploadLoops()
    await settle()
    const firstBatch = requests.filter((r) => r.url === `${next.serverUrl}/api/v1/agent/sync`).at(-1)!
    expect((firstBatch.init.headers as Record<string, string>).Authorization).toBe(`Bearer ${next.apiToken}`)
    expect((JSON.parse(firstBatch.init.body as string).events as { windowTitle: string }[]).map((e) => e.windowTitle)).toEqual(reaches)
    const owner = native.file()[QUEUE_OWNER_KEY] as { serverUrl: string; userEmail: string }
    expect([owner.serverUrl, owner.userEmail.toLowerCase()]).toEqual([next.serverUrl, next.userEmail.toLowerCase()])
  })

  it('a session ended by the server keeps the records for the same account, not for another', async () => {
    installFakeFetch((r) => (r.url.endsWith('/sync') ? jsonResponse({}, 401) : jsonResponse({})))
    await signInAs(A)
    native.queue.push(activity('a1'))
    state().setTracking(true)
    startUploadLoops()
    await settle()
    expect(state().signedOutReason).not.toBeNull()
    expect(titles()).toEqual(['a1'])
    await signInAs(B)
    expect(titles()).toEqual([])
    expect(warnings).toEqual([[DISCARDED, 1]])
  })

  it('an upload of A still waiting at the sign-out is cut short: its records leave in A\'s final batch at once, then the logout', async () => {
    let held = false
    ;({ requests } = installFakeFetch((r) => {
      const events = r.url.endsWith('/sync') ? (JSON.parse(r.init.body as string).events as unknown[]) : []
      if (events.length === 0 || held) return jsonResponse({})
      held = true
      return hangingFetch(r)
    }))
    await signInAs(A)
    native.queue.push(activity('a1'))
    state().setTracking(true)
    startUploadLoops()
    await settle()
    expect(requests).toHaveLength(1)
    // Nothing waits for the answer that A's server is not giving.
    await signOut()
    await signInAs(B)
    expect(requests.map((r) => r.url.slice(r.url.lastIndexOf('/') + 1))).toEqual(['sync', 'sync', 'logout'])
    expect(uploadedTo(A.serverUrl)).toEqual(['a1', 'a1'])
    expect((requests[1]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-a')
    expect(state().isConnected).toBe(true)
    state().setTracking(true)
    startUploadLoops()
    await settle()
    expect(uploadedTo(B.serverUrl)).toEqual([])
    expect(warnings).toEqual([])
  })

  it('samples of B taken while B\'s claim waits for A\'s final batch are queued for B, and A\'s records are not', async () => {
    // A's server takes no batch with records and never answers it; its final batch waits out its 5 s.
    ;({ requests } = installFakeFetch((r) => {
      const events = r.url.endsWith('/sync') ? (JSON.parse(r.init.body as string).events as unknown[]) : []
      return r.url.startsWith(A.serverUrl) && events.length > 0 ? hangingFetch(r) : jsonResponse({})
    }))
    native.override = (call) => (call.cmd === 'get_idle_time' ? 0 : undefined)
    await signInAs(A)
    native.queue.push(activity('a1'))
    await signOut()
    await signInAs(B)
    // The claim of B still waits: the samples of B wait with it.
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') return { app_name: 'Mail', title: `b${native.calls.length}`, url: null, timestamp: 't' }
      return undefined
    }
    const samples = [sampleTick(300), sampleTick(300)]
    await settle()
    expect(native.commands()).not.toContain('push_activity')
    await vi.advanceTimersByTimeAsync(5_000)
    await Promise.all(samples)
    await settle()
    expect(titles()).toHaveLength(2)
    expect(titles().every((t) => t.startsWith('b'))).toBe(true)
    expect(warnings).toEqual([[DISCARDED, 1]])
    state().setTracking(true)
    startUploadLoops()
    await settle()
    expect(uploadedTo(B.serverUrl)).toHaveLength(2)
  })

  it('a sample of A that ends after B signed in queues nothing', async () => {
    let windowAnswer: () => void = () => {}
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') {
        return new Promise((resolve) => {
          windowAnswer = () => resolve({ app_name: 'Mail', title: 'a-late', url: null, timestamp: 't' })
        })
      }
      return undefined
    }
    await signInAs(A)
    const sample = sampleTick(300)
    await settle()
    await signOut()
    await signInAs(B)
    windowAnswer()
    await sample
    await settle()
    expect(titles()).toEqual([])
    expect(native.commands()).not.toContain('push_activity')
  })
})

describe('a store file without an owner (written by an earlier version)', () => {
  const lastLoginA = { email: 'ana@a.example', serverUrl: A.serverUrl }
  it.each([
    { name: 'a stored session of A, restored', file: { session: stripToken(A), lastLogin: lastLoginA }, restoreAs: A, signIn: null, kept: true },
    { name: 'a stored session of A, then B signs in', file: { session: stripToken(A), lastLogin: lastLoginA }, restoreAs: null, signIn: B, kept: false },
    { name: 'only the last sign-in of A, then A signs in', file: { lastLogin: lastLoginA }, restoreAs: null, signIn: A, kept: true },
    { name: 'only the last sign-in of A, then B signs in', file: { lastLogin: lastLoginA }, restoreAs: null, signIn: B, kept: false },
    { name: 'nothing that names an account, then A signs in', file: {}, restoreAs: null, signIn: A, kept: false },
    { name: 'an owner of the wrong shape, then A signs in', file: { [QUEUE_OWNER_KEY]: 'A' }, restoreAs: null, signIn: A, kept: false },
  ])('$name: the queued records are kept: $kept', async ({ file, restoreAs, signIn, kept }) => {
    native = installFakeNative(file)
    native.queue.push(activity('old-1'), activity('old-2'))
    if (restoreAs) native.keychain.token = restoreAs.apiToken
    await restoreSession()
    if (signIn) await signInAs(signIn)
    await settle()
    const who = restoreAs ?? signIn!
    expect(state().config?.serverUrl).toBe(who.serverUrl)
    expect(titles()).toEqual(kept ? ['old-1', 'old-2'] : [])
    expect(warnings).toEqual(kept ? [] : [[DISCARDED, 2]])
    expect(native.file()[QUEUE_OWNER_KEY]).toEqual({ serverUrl: who.serverUrl, tenantId: who.tenantId, userEmail: who.userEmail })
  })

  it('an old file is read as it is: only the owner is added to it', async () => {
    const file = { themeMode: 'dark', lastLogin: lastLoginA, session: stripToken(A) }
    native = installFakeNative(file)
    await restoreSession()
    expect(native.file()).toEqual({ ...file, ...queueOwnedBy(A) })
  })
})

describe('when the queue cannot be emptied for a new account', () => {
  it("a claim that failed leaves the records their owner's: A's return finds them, and they reach A", async () => {
    failServer = A.serverUrl
    await trackThenSignOut(A, ['a1', 'a2', 'a3'])
    expect(titles()).toEqual(['a1', 'a2', 'a3'])
    failServer = null
    // Another process holds the queue file while B comes and goes.
    native.failing.set('drain_activities', 'the activity queue could not be read (database is locked); its records stay queued')
    await trackThenSignOut(B, [])
    expect(titles()).toEqual(['a1', 'a2', 'a3'])
    native.failing.delete('drain_activities')
    const before = requests.length
    await trackThenSignOut(A, [])
    requests.splice(0, before)
    expect(uploadedTo(A.serverUrl)).toEqual(['a1', 'a2', 'a3'])
    expect(uploadedTo(B.serverUrl)).toEqual([])
    expect(warnings).toEqual([])
    expect(native.file()[QUEUE_OWNER_KEY]).toEqual({ serverUrl: A.serverUrl, tenantId: 'tenant-1', userEmail: A.userEmail })
  })

  it("while B's claim has yet to succeed, a sample of A is refused, and B's waits", async () => {
    native = installFakeNative(queueOwnedBy(A))
    native.queue.push(activity('a1'))
    native.failing.set('drain_activities', 'the activity queue could not be read (database is locked); its records stay queued')
    await signInAs(B)
    await settle()
    expect(await whenOwnQueue(A)).toBe(false)
    let own: boolean | undefined
    void whenOwnQueue(B).then((v) => (own = v))
    await settle()
    expect(own).toBeUndefined()
    native.failing.delete('drain_activities')
    await claimQueue(B)
    await settle()
    expect(own).toBe(true)
    expect(titles()).toEqual([])
  })

  it('at most as many samples wait as the queue holds: beyond that the oldest goes', async () => {
    native = installFakeNative(queueOwnedBy(A))
    native.failing.set('drain_activities', 'the activity queue could not be read (database is locked); its records stay queued')
    await signInAs(B)
    await settle()
    const answers: (boolean | undefined)[] = new Array(MAX_WAITING_SAMPLES + 1).fill(undefined)
    for (let i = 0; i <= MAX_WAITING_SAMPLES; i++) void whenOwnQueue(B).then((v) => (answers[i] = v))
    await settle()
    expect(answers[0]).toBe(false)
    expect(answers.slice(1).every((v) => v === undefined)).toBe(true)
    native.failing.delete('drain_activities')
    await claimQueue(B)
    await settle()
    expect(answers.slice(1).every((v) => v === true)).toBe(true)
    expect(warnings.filter((w) => String(w[0]).includes('Too many samples'))).toHaveLength(1)
  })

  it('uploads none of it until a claim has emptied it', async () => {
    native = installFakeNative(queueOwnedBy(A))
    native.queue.push(activity('a1'))
    native.failing.set('drain_activities', 'the activity queue could not be read (database is locked); its records stay queued')
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') return { app_name: 'Mail', title: 'b1', url: null, timestamp: 't' }
      return undefined
    }
    await signInAs(B)
    state().setTracking(true)
    startUploadLoops()
    await settle()
    // The heartbeat still goes out, empty; the records stay where they are, and B's sample
    // waits rather than land among them.
    const sample = sampleTick(300)
    await settle()
    expect(uploadedTo(B.serverUrl)).toEqual([])
    expect(requests.filter((r) => r.url.startsWith(B.serverUrl))).toHaveLength(1)
    expect(titles()).toEqual(['a1'])
    native.failing.delete('drain_activities')
    // The next upload tick's claim empties the queue; the sample goes in after it.
    await vi.advanceTimersByTimeAsync(30_000)
    await sample
    await settle()
    await vi.advanceTimersByTimeAsync(30_000)
    await settle()
    expect(uploadedTo(B.serverUrl)).toEqual(['b1'])
    expect(titles()).toEqual([])
    expect(warnings).toEqual([[DISCARDED, 1]])
    resetQueueOwnerForTests()
  })
})

describe("batches that the former owner still has out", () => {
  const LOCKED = 'the activity queue could not be read (database is locked); its records stay queued'

  /** A's upload and A's final batch both fail, and neither report reaches the native side: two batches stay out. */
  async function leaveTwoBatchesOutForA() {
    await signInAs(A)
    native.queue.push(activity('a1'))
    failServer = A.serverUrl
    native.failing.set('settle_activity_batch', 'database is locked')
    state().setTracking(true)
    startUploadLoops()
    await settle()
    native.queue.push(activity('a2'))
    await signOut()
    await settle()
    expect([...native.out.values()].map((b) => b.map((e) => e.window_title))).toEqual([['a1'], ['a2']])
    native.failing.delete('settle_activity_batch')
    failServer = null
  }

  it.each([
    { name: 'B signs in: they go with the claim', next: B, claimFails: false, outAfter: [] },
    {
      name: "B's claim fails: they stay out with A's queue",
      next: B,
      claimFails: true,
      outAfter: [['a1'], ['a2']],
    },
    {
      name: 'A signs in again: they stay out, for the native side to put back',
      next: testConfig({ ...A, agentId: 'agent-a2', apiToken: 'tok-a2' }),
      claimFails: false,
      outAfter: [['a1'], ['a2']],
    },
  ])('$name', async ({ next, claimFails, outAfter }) => {
    await leaveTwoBatchesOutForA()
    native.queue.push(activity('a3'))
    if (claimFails) native.failing.set('drain_activities', LOCKED)
    const before = native.calls.length
    await signInAs(next)
    const drains = native.calls.slice(before).filter((c) => c.cmd === 'drain_activities' && c.args?.batch === undefined)
    expect(drains.map((c) => c.args)).toEqual(next === B ? [{ withBatchesOut: true }] : [])
    expect([...native.out.values()].map((b) => b.map((e) => e.window_title))).toEqual(outAfter)
    expect(titles()).toEqual(next === B && !claimFails ? [] : ['a3'])
    const owner = native.file()[QUEUE_OWNER_KEY] as { userEmail: string }
    expect(owner.userEmail).toBe(claimFails ? A.userEmail : next.userEmail)
  })
})
