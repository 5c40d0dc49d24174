import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AGENT_VERSION } from '../../api/constants'
import manifestText from '../../../package.json?raw'
import { initialAgentState, useAgentStore } from '../../store/agentStore'
import { TOKEN_STORAGE_WARNING } from '../../store/config'
import { hangingFetch, installFakeFetch, jsonResponse } from '../../testing/fakes'
import { installFakeNative, type FakeNative } from '../../sync/fakeNative'
import { detectOs } from './detectOs'
import { requestSignIn, type SignInAttempt } from './signIn'

const ADDRESS = 'https://tracking.company.com'
const REGISTER = `${ADDRESS}/api/v1/agent/register`
const attempt: SignInAttempt = { address: ADDRESS, email: '  you@company.com ', password: ' secret ' }

const fullAnswer = {
  data: {
    token: 'tok-new',
    agentId: 'agent-9',
    tenantId: 'tenant-9',
    tenantSlug: 'acme',
    userEmail: 'you@company.com',
    userName: 'You There',
    config: { screenshotIntervalSeconds: 120, idleThresholdSeconds: 0, blurScreenshots: true },
    breakSchedule: [{ name: 'Lunch', startTime: '12:00', endTime: '12:30', enabled: true }],
  },
}

let native: FakeNative
let errors: unknown[][]

beforeEach(() => {
  vi.useFakeTimers()
  useAgentStore.setState(initialAgentState())
  native = installFakeNative()
  errors = []
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => void errors.push(args))
})

afterEach(() => {
  vi.useRealTimers()
})

describe('detectOs', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macos'],
    ['something MAC OS X something', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', 'unknown'],
    ['', 'unknown'],
  ])('%s is %s', (agent, os) => {
    expect(detectOs(agent)).toBe(os)
  })
})

describe('the register request', () => {
  it('sends the version of the front end’s package manifest', () => {
    const manifest = JSON.parse(manifestText) as { version: string }
    expect(AGENT_VERSION).toBe(manifest.version)
  })

  it.each([
    {
      name: 'e-mail and password',
      extra: {},
      body: { email: 'you@company.com', password: ' secret ', hostname: 'desk-7', os: 'linux', agentVersion: '0.3.0' },
    },
    {
      name: 'a workspace choice',
      extra: { slug: 'acme' },
      body: {
        email: 'you@company.com',
        password: ' secret ',
        hostname: 'desk-7',
        os: 'linux',
        agentVersion: '0.3.0',
        tenantSlug: 'acme',
      },
    },
    {
      name: 'a second factor',
      extra: { pair: { mfaToken: 'mfa-1', mfaCode: '123456' } },
      body: { mfaToken: 'mfa-1', mfaCode: '123456', hostname: 'desk-7', os: 'linux', agentVersion: '0.3.0' },
    },
  ])('carries $name', async ({ extra, body }) => {
    const { requests } = installFakeFetch(() => jsonResponse(fullAnswer))
    await requestSignIn({ ...attempt, ...extra })
    expect(requests).toHaveLength(1)
    expect(requests[0]!.url).toBe(REGISTER)
    expect(requests[0]!.init.method).toBe('POST')
    expect(requests[0]!.init.headers).toEqual({ 'Content-Type': 'application/json' })
    const sent = JSON.parse(requests[0]!.init.body as string) as Record<string, unknown>
    expect(sent).toEqual(body)
    expect(Object.keys(sent)).toEqual(Object.keys(body))
  })

  it('names the machine "desktop-agent" and guesses the system when the device query fails', async () => {
    native.failing.set('get_device_info', 'no hostname')
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0)')
    const { requests } = installFakeFetch(() => jsonResponse(fullAnswer))
    const result = await requestSignIn(attempt)
    expect(result.kind).toBe('signedIn')
    expect(JSON.parse(requests[0]!.init.body as string)).toMatchObject({ hostname: 'desktop-agent', os: 'windows' })
  })
})

describe('refusals', () => {
  it.each([
    {
      name: '409 with a workspace list',
      answer: () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE' }, workspaces: [{ name: 'Acme', slug: 'acme' }] }, 409),
      result: { kind: 'workspaceChoice', workspaces: [{ name: 'Acme', slug: 'acme' }] },
    },
    {
      name: '409 WORKSPACE_CHOICE without a list',
      answer: () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE', message: 'Pick one' } }, 409),
      result: { kind: 'refused', message: 'Pick one' },
    },
    {
      name: 'a workspace list with another status',
      answer: () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE' }, workspaces: [] }, 400),
      result: { kind: 'refused', message: 'Invalid email or password' },
    },
    {
      name: '401 asking for a second factor',
      answer: () => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-1' }, 401),
      result: { kind: 'twoFactor', mfaToken: 'mfa-1' },
    },
    {
      name: 'MFA_REQUIRED without a token',
      answer: () => jsonResponse({ error: { code: 'MFA_REQUIRED', message: 'Second factor needed' } }, 401),
      result: { kind: 'refused', message: 'Second factor needed' },
    },
    { name: 'MFA_EXPIRED with 401', answer: () => jsonResponse({ error: { code: 'MFA_EXPIRED' } }, 401), result: { kind: 'expired' } },
    { name: 'MFA_EXPIRED with 400', answer: () => jsonResponse({ error: { code: 'MFA_EXPIRED' } }, 400), result: { kind: 'expired' } },
    {
      name: 'a text error, even with 401',
      answer: () => jsonResponse({ error: 'Wrong password for this account', message: 'ignored' }, 401),
      result: { kind: 'refused', message: 'Wrong password for this account' },
    },
    {
      name: 'error.message before message',
      answer: () => jsonResponse({ error: { code: 'X', message: 'Account locked' }, message: 'ignored' }, 403),
      result: { kind: 'refused', message: 'Account locked' },
    },
    {
      name: 'a top-level message',
      answer: () => jsonResponse({ error: { message: '' }, message: 'Invalid code' }, 422),
      result: { kind: 'refused', message: 'Invalid code' },
    },
    {
      name: 'an empty text error',
      answer: () => jsonResponse({ error: '' }, 401),
      result: { kind: 'refused', message: 'Invalid email or password' },
    },
    {
      name: 'an unreadable body',
      answer: () => new Response('<html>Bad gateway</html>', { status: 502 }),
      result: { kind: 'refused', message: 'Invalid email or password' },
    },
    {
      name: 'a body that is a list',
      answer: () => jsonResponse(['error'], 400),
      result: { kind: 'refused', message: 'Invalid email or password' },
    },
  ])('$name', async ({ answer, result }) => {
    installFakeFetch(answer)
    await expect(requestSignIn(attempt)).resolves.toEqual(result)
    expect(useAgentStore.getState().config).toBeNull()
    expect(native.file()).toEqual({})
    expect(native.commands()).not.toContain('save_agent_token')
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    { name: 'no token', body: { data: { agentId: 'a' } } },
    { name: 'an empty agentId', body: { data: { token: 't', agentId: '' } } },
    { name: 'no data', body: { token: 't', agentId: 'a' } },
    { name: 'a body that is not JSON', body: undefined },
  ])('calls a success with $name an unexpected response, and saves nothing', async ({ body }) => {
    installFakeFetch(() => (body === undefined ? new Response('OK', { status: 200 }) : jsonResponse(body)))
    await expect(requestSignIn(attempt)).resolves.toEqual({
      kind: 'refused',
      message: 'The server sent an unexpected response. Check the server address and try again.',
    })
    expect(native.file()).toEqual({})
    expect(native.commands()).not.toContain('save_agent_token')
  })
})

describe('no answer', () => {
  it('fails with "Cannot reach" when the request fails', async () => {
    installFakeFetch(() => Promise.reject(new TypeError('Load failed')))
    await expect(requestSignIn(attempt)).resolves.toEqual({
      kind: 'unreachable',
      message: 'Cannot reach https://tracking.company.com. Check your internet connection and the server address.',
    })
  })

  it('counts the 20 s from before the device query', async () => {
    native.override = (call) =>
      call.cmd === 'get_device_info'
        ? new Promise((resolve) => setTimeout(() => resolve({ hostname: 'slow', os: 'linux', arch: 'x86_64' }), 15_000))
        : undefined
    const { requests } = installFakeFetch(hangingFetch)
    let result: unknown = null
    void requestSignIn(attempt).then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(15_000)
    expect(requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(4_999)
    expect(result).toBeNull()
    expect(requests[0]!.init.signal?.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(requests[0]!.init.signal?.aborted).toBe(true)
    expect(result).toEqual({
      kind: 'unreachable',
      message: 'The server at https://tracking.company.com did not respond in time. Check your connection and try again.',
    })
  })

  it('does not wait beyond the 20 s for a device query that never answers', async () => {
    native.hanging.add('get_device_info')
    const { requests } = installFakeFetch(() => jsonResponse(fullAnswer))
    let result: { kind: string } | null = null
    void requestSignIn(attempt).then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(result).toMatchObject({ kind: 'unreachable' })
    expect(requests).toHaveLength(0)
  })

  it('counts a body that is still coming at 20 s as no answer in time', async () => {
    const endless = new ReadableStream({ start: () => {} })
    installFakeFetch(() => new Response(endless, { status: 200 }))
    let result: { message?: string } | null = null
    void requestSignIn(attempt).then((r) => (result = r as { message?: string }))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(result!.message).toMatch(/^The server at https:\/\/tracking\.company\.com did not respond in time/)
  })
})

describe('a successful sign-in', () => {
  it('saves the last login, the schedule, the token and the session without it, in that order', async () => {
    installFakeFetch(() => jsonResponse(fullAnswer))
    const result = await requestSignIn(attempt)
    expect(result).toEqual({
      kind: 'signedIn',
      warning: null,
      config: {
        serverUrl: ADDRESS,
        tenantSlug: 'acme',
        userEmail: 'you@company.com',
        userName: 'You There',
        apiToken: 'tok-new',
        agentId: 'agent-9',
        tenantId: 'tenant-9',
        screenshotInterval: 120,
        activitySyncInterval: 60,
        heartbeatInterval: 30,
        idleThreshold: 0,
        blurScreenshots: true,
        screenshotsEnabled: true,
      },
    })
    const file = native.file()
    expect(file.lastLogin).toEqual({ email: 'you@company.com', serverUrl: ADDRESS })
    expect(Object.keys(file.lastLogin as object)).toEqual(['email', 'serverUrl'])
    expect(file.session).not.toHaveProperty('apiToken')
    expect(file.session).toMatchObject({ agentId: 'agent-9', serverUrl: ADDRESS })
    expect(JSON.stringify(file)).not.toContain('tok-new')
    expect(native.keychain.token).toBe('tok-new')
    expect(useAgentStore.getState().breakSchedule).toEqual(fullAnswer.data.breakSchedule)

    const order = native.calls
      .filter((c) => c.cmd === 'plugin:store|set' || c.cmd === 'save_agent_token' || c.cmd === 'get_device_info')
      .map((c) => (c.cmd === 'plugin:store|set' ? `set:${c.args!.key as string}` : c.cmd))
    expect(order).toEqual(['get_device_info', 'set:lastLogin', 'save_agent_token', 'set:session'])
    expect(vi.getTimerCount()).toBe(0)
    expect(errors).toEqual([])
  })

  it('keeps the break schedule when the answer has none', async () => {
    const schedule = [{ name: 'Tea', startTime: '15:00', endTime: '15:10', enabled: true }]
    useAgentStore.getState().setBreakSchedule(schedule)
    installFakeFetch(() => jsonResponse({ data: { token: 't', agentId: 'a', breakSchedule: 'none' } }))
    await requestSignIn(attempt)
    expect(useAgentStore.getState().breakSchedule).toBe(schedule)
  })

  it.each([
    {
      name: 'the keychain refuses the token',
      set: (n: FakeNative) => void (n.keychain.persisted = false),
      line: ['[auth] OS keychain unavailable, session-only sign-in:', 'no keyring'],
    },
    {
      name: 'the keychain call fails',
      set: (n: FakeNative) => void n.failing.set('save_agent_token', 'D-Bus error'),
      line: ['[auth] Could not store the agent token:', 'D-Bus error'],
    },
  ])('goes on with the storage warning when $name', async ({ set, line }) => {
    set(native)
    installFakeFetch(() => jsonResponse(fullAnswer))
    const result = await requestSignIn(attempt)
    expect(result).toMatchObject({ kind: 'signedIn', warning: TOKEN_STORAGE_WARNING })
    expect(errors).toEqual([line])
    expect(native.file().session).toBeDefined()
  })

  it('goes on when the store file cannot be written', async () => {
    native.failing.set('plugin:store|save', 'read-only file system')
    installFakeFetch(() => jsonResponse(fullAnswer))
    await expect(requestSignIn(attempt)).resolves.toMatchObject({ kind: 'signedIn', warning: null })
    expect(native.keychain.token).toBe('tok-new')
  })
})
