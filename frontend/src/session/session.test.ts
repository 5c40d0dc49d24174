import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from '../store/agentStore'
import type { AgentConfig, StoredSession } from '../store/config'
import { stripToken } from '../store/config'
import { flushPromises, hangingFetch, installFakeFetch, jsonResponse, testConfig, type FetchRequest } from '../testing/fakes'
import { activity, installFakeNative, queueOwnedBy, type FakeNative } from '../sync/fakeNative'
import { resetUploadLoopsForTests, startUploadLoops, stopUploadLoops } from '../sync/uploadLoops'
import { restoreSession } from './restoreSession'
import { signOut } from './signOut'
import { startTrackingController } from '../screens/tracking/trackingController'

const config: AgentConfig = testConfig()
const stored: StoredSession = stripToken(config)
const lastLogin = { email: 'you@company.com', serverUrl: 'https://tracking.company.com' }
const HEARTBEAT = 'https://tracking.company.com/api/v1/agent/heartbeat'
const LOGOUT = 'https://tracking.company.com/api/v1/agent/logout'
const SYNC = 'https://tracking.company.com/api/v1/agent/sync'

let native: FakeNative
let errors: unknown[][]

beforeEach(() => {
  vi.useFakeTimers()
  useAgentStore.setState(initialAgentState())
  resetUploadLoopsForTests()
  errors = []
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => void errors.push(args))
})

afterEach(() => {
  resetUploadLoopsForTests()
  vi.useRealTimers()
})

describe('restoreSession', () => {
  function setUp(file: Record<string, unknown>, keychain: { token?: string | null; warning?: string | null } = {}) {
    native = installFakeNative(file)
    native.keychain.token = keychain.token ?? null
    native.keychain.warning = keychain.warning ?? null
  }

  it('asks the server with the stored session and the keychain token, and restores it online', async () => {
    setUp({ session: { ...stored, apiToken: 'stale-token-from-an-old-version' }, lastLogin }, { token: 'tok-kc' })
    const { requests } = installFakeFetch(() => jsonResponse({ ok: true }))
    await restoreSession()
    expect(requests).toHaveLength(1)
    expect(requests[0]!.url).toBe(HEARTBEAT)
    expect(requests[0]!.init.headers).toEqual({
      'Content-Type': 'application/json',
      'x-tenant-id': 'tenant-1',
      Authorization: 'Bearer tok-kc',
    })
    expect(JSON.parse(requests[0]!.init.body as string)).toEqual({ agentId: 'agent-1', status: 'online' })
    const state = useAgentStore.getState()
    expect(state.config).toEqual({ ...config, apiToken: 'tok-kc' })
    expect(state.isConnected).toBe(true)
    expect(state.isTracking).toBe(false)
    expect(state.breakSchedule).toEqual([])
  })

  it.each([
    { name: 'a 403 with MODULE_DISABLED', answer: () => jsonResponse({ error: { code: 'MODULE_DISABLED' } }, 403) },
    { name: 'a 403 without a code', answer: () => new Response('forbidden', { status: 403 }) },
    { name: 'a 500', answer: () => jsonResponse({ error: { code: 'USER_INACTIVE' } }, 500) },
    { name: 'a network failure', answer: () => Promise.reject(new TypeError('Load failed')) },
  ])('restores the session offline on $name', async ({ answer }) => {
    setUp({ session: stored }, { token: 'tok-kc' })
    installFakeFetch(answer)
    await restoreSession()
    const state = useAgentStore.getState()
    expect(state.config?.apiToken).toBe('tok-kc')
    expect(state.isConnected).toBe(false)
    expect(native.file().session).toEqual(stored)
    expect(native.keychain.token).toBe('tok-kc')
  })

  it('restores offline when no answer comes within 10 s', async () => {
    setUp({ session: stored }, { token: 'tok-kc' })
    installFakeFetch(hangingFetch)
    let done = false
    void restoreSession().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(9_999)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(done).toBe(true)
    expect(useAgentStore.getState().config).not.toBeNull()
    expect(useAgentStore.getState().isConnected).toBe(false)
  })

  it('does not wait beyond the limit for the body of a 403', async () => {
    setUp({ session: stored }, { token: 'tok-kc' })
    const endless = new ReadableStream({ start: () => {} })
    installFakeFetch(() => new Response(endless, { status: 403 }))
    let done = false
    void restoreSession().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(10_000)
    await flushPromises()
    expect(done).toBe(true)
    expect(useAgentStore.getState().isConnected).toBe(false)
    expect(useAgentStore.getState().config).not.toBeNull()
  })

  it.each([
    { name: '401', answer: () => jsonResponse({}, 401), reason: 'Your session has ended. Please sign in again.' },
    {
      name: '403 USER_INACTIVE',
      answer: () => jsonResponse({ error: { code: 'USER_INACTIVE' } }, 403),
      reason: 'Your account or workspace is no longer active. Please contact your administrator.',
    },
    {
      name: '403 TENANT_INACTIVE',
      answer: () => jsonResponse({ code: 'TENANT_INACTIVE' }, 403),
      reason: 'Your account or workspace is no longer active. Please contact your administrator.',
    },
  ])('rejects the stored session on $name without a logout call', async ({ answer, reason }) => {
    setUp({ session: stored, lastLogin }, { token: 'tok-kc' })
    const { requests } = installFakeFetch(answer)
    await restoreSession()
    await flushPromises()
    const state = useAgentStore.getState()
    expect(state.config).toBeNull()
    expect(state.signedOutReason).toBe(reason)
    // The queued records stay noted as the rejected account's.
    expect(native.file()).toEqual({ lastLogin, ...queueOwnedBy(stored) })
    expect(native.keychain.token).toBeNull()
    expect(requests.map((r) => r.url)).toEqual([HEARTBEAT])
  })

  it('tells the user when the keychain could not be read, and keeps the stored session', async () => {
    setUp({ session: stored }, { token: null, warning: 'no Secret Service' })
    const { requests } = installFakeFetch(() => jsonResponse({}))
    await restoreSession()
    expect(errors).toEqual([['[auth] OS keychain unavailable:', 'no Secret Service']])
    expect(useAgentStore.getState().signedOutReason).toBe(
      'Secure credential storage is unavailable on this computer, so your previous sign-in could not be restored. Please sign in again.',
    )
    expect(useAgentStore.getState().config).toBeNull()
    expect(native.file().session).toEqual(stored)
    expect(requests).toHaveLength(0)
  })

  it.each([
    { name: 'no stored session', file: {} },
    { name: 'a stored session without a server address', file: { session: { ...stored, serverUrl: '' } } },
    { name: 'a stored session that is not an object', file: { session: 'garbage' } },
  ])('clears a token that has $name', async ({ file }) => {
    setUp(file, { token: 'tok-kc' })
    const { requests } = installFakeFetch(() => jsonResponse({}))
    await restoreSession()
    expect(native.commands()).toContain('clear_agent_token')
    expect(native.keychain.token).toBeNull()
    expect(requests).toHaveLength(0)
    expect(useAgentStore.getState().config).toBeNull()
    expect(useAgentStore.getState().signedOutReason).toBeNull()
  })

  it('does nothing with a stored session but no token and no warning, or with nothing at all', async () => {
    for (const file of [{ session: stored }, {}]) {
      setUp(file)
      const { requests } = installFakeFetch(() => jsonResponse({}))
      await restoreSession()
      expect(requests).toHaveLength(0)
      expect(native.commands()).not.toContain('clear_agent_token')
      expect(native.file()).toEqual('session' in file ? { ...file, ...queueOwnedBy(stored) } : file)
      expect(useAgentStore.getState().signedOutReason).toBeNull()
    }
  })

  it('ends without a message when the keychain or the store file fails', async () => {
    for (const failing of ['load_agent_token', 'plugin:store|load']) {
      setUp({ session: stored }, { token: 'tok-kc' })
      native.failing.set(failing, 'broken')
      const { requests } = installFakeFetch(() => jsonResponse({}))
      await expect(restoreSession()).resolves.toBeUndefined()
      expect(requests).toHaveLength(0)
      expect(useAgentStore.getState().signedOutReason).toBeNull()
      expect(useAgentStore.getState().config).toBeNull()
    }
  })
})

describe('the three ends of a session', () => {
  // The tracking view's part: it stops the loops when it responds to the
  // end of tracking, after the store's step, as a React effect does.
  function followTracking() {
    return useAgentStore.subscribe((s, prev) => {
      if (prev.isTracking && !s.isTracking) queueMicrotask(stopUploadLoops)
    })
  }

  function signedInAndTracking() {
    native = installFakeNative({ session: stored, lastLogin, ...queueOwnedBy(config) })
    native.keychain.token = 'tok-1'
    useAgentStore.getState().setConfig(config)
    useAgentStore.getState().setTracking(true)
  }

  const urls = (requests: FetchRequest[]) =>
    requests.map((r) => (r.url === SYNC ? `sync:${JSON.parse(r.init.body as string).status}` : r.url))

  it('Sign out sends the final batch before the logout call and forgets the last login', async () => {
    signedInAndTracking()
    const { requests } = installFakeFetch(() => jsonResponse({}))
    const unsubscribe = followTracking()
    startUploadLoops()
    await flushPromises(200)
    await signOut()
    await flushPromises(200)
    unsubscribe()
    expect(urls(requests)).toEqual(['sync:online', 'sync:offline', LOGOUT])
    expect((requests[2]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-1')
    expect(native.commands().filter((c) => c === 'set_tracking').length).toBeGreaterThanOrEqual(1)
    expect(native.file()).toEqual(queueOwnedBy(config))
    expect(native.keychain.token).toBeNull()
    const state = useAgentStore.getState()
    expect(state.config).toBeNull()
    expect(state.signedOutReason).toBeNull()
    expect(state.isTracking).toBe(false)
  })

  it('Sign out runs its steps in order and signs out even when they all fail', async () => {
    signedInAndTracking()
    installFakeFetch(() => Promise.reject(new TypeError('offline')))
    native.failing.set('set_tracking', 'poisoned lock: another task failed inside')
    native.failing.set('plugin:store|load', 'disk full')
    native.failing.set('clear_agent_token', 'keyring locked')
    await signOut()
    await flushPromises(200)
    const order = native.commands()
    expect(order.slice(0, 2)).toEqual(['set_tracking', 'plugin:store|load'])
    expect(useAgentStore.getState().config).toBeNull()
    expect(errors).toEqual([['[auth] Could not delete the agent token from the OS keychain:', 'keyring locked']])
  })

  it('a session ended by the server sends no final batch and keeps the last login', async () => {
    signedInAndTracking()
    native.queue.push(activity('a'))
    const { requests } = installFakeFetch((r) => (r.url === SYNC ? jsonResponse({}, 401) : jsonResponse({})))
    const unsubscribe = followTracking()
    startUploadLoops()
    await flushPromises(200)
    unsubscribe()
    expect(urls(requests)).toEqual(['sync:online', LOGOUT])
    expect(native.file()).toEqual({ lastLogin, ...queueOwnedBy(config) })
    expect(native.keychain.token).toBeNull()
    expect(native.queue.map((e) => e.window_title)).toEqual(['a'])
    expect(useAgentStore.getState().signedOutReason).toBe('Your session has ended. Sign in again to resume tracking.')
  })

  it('Sign out while not tracking sends no batch', async () => {
    native = installFakeNative({ session: stored, lastLogin })
    useAgentStore.getState().setConfig(config)
    const { requests } = installFakeFetch(() => jsonResponse({}))
    const unsubscribe = followTracking()
    await signOut()
    await flushPromises(200)
    unsubscribe()
    expect(urls(requests)).toEqual([LOGOUT])
  })
})

describe('Sign out through the tracking view', () => {
  it('the final batch carries what is queued, with the session token, and the logout call waits for its answer', async () => {
    native = installFakeNative({ session: stored, lastLogin, ...queueOwnedBy(config) })
    native.override = (call) => {
      if (call.cmd === 'get_idle_time') return 0
      if (call.cmd === 'get_active_window') return { app_name: 'Editor', title: 'sampled', url: null, timestamp: 't' }
      if (call.cmd === 'record_app_focus') return null
      return undefined
    }
    let answerFinal: (r: Response) => void = () => {}
    const { requests } = installFakeFetch((r) =>
      r.url === SYNC && JSON.parse(r.init.body as string).status === 'offline'
        ? new Promise<Response>((resolve) => (answerFinal = resolve))
        : jsonResponse({}),
    )
    const urls = () => requests.map((r) => (r.url === SYNC ? `sync:${JSON.parse(r.init.body as string).status}` : r.url))
    useAgentStore.getState().setConfig(config)
    const dispose = startTrackingController()
    try {
      useAgentStore.getState().setTracking(true)
      await flushPromises(200)
      // One sample by the view's own timer, then one more record queued behind it.
      await vi.advanceTimersByTimeAsync(10_000)
      native.queue.push(activity('late'))
      await signOut()
      await flushPromises(200)
      expect(urls()).toEqual(['sync:online', 'sync:offline'])
      const final = requests[1]!
      expect((final.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-1')
      expect((JSON.parse(final.init.body as string).events as { windowTitle: string }[]).map((e) => e.windowTitle)).toEqual([
        'sampled',
        'late',
      ])
      // The page has signed out already; only the logout call waits.
      expect(useAgentStore.getState().config).toBeNull()
      answerFinal(jsonResponse({}))
      await flushPromises(200)
      expect(urls()).toEqual(['sync:online', 'sync:offline', LOGOUT])
      expect((requests[2]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok-1')
      expect(native.queue).toEqual([])
      // Nothing more goes out once the view has stopped.
      await vi.advanceTimersByTimeAsync(120_000)
      expect(requests).toHaveLength(3)
    } finally {
      dispose()
    }
  })
})
