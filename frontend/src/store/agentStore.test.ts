import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, initialSessionState, useAgentStore, type AgentState } from './agentStore'
import { stripToken, TOKEN_STORAGE_WARNING, type AgentConfig } from './config'
import { fakeStorePlugin, flushPromises, installFakeBridge, installFakeFetch, installMatchMedia, testConfig } from '../testing/fakes'
import { STORE_FILE } from '../bridge/storeFile'

const config: AgentConfig = testConfig({ serverUrl: 'https://org.example.com', userEmail: 'jo@acme.test', userName: 'Jo' })

const store = () => useAgentStore.getState()
const NOW = '2026-03-02T10:20:30.456Z'

/** The state after `act`, with the fields that it must change listed in `changed`. */
function expectOnly(start: Partial<AgentState>, act: () => void, changed: Partial<AgentState>) {
  useAgentStore.setState(start)
  const before = { ...store() }
  act()
  const after = store()
  for (const key of Object.keys(before) as (keyof AgentState)[]) {
    if (typeof before[key] === 'function') continue
    if (key in changed) expect(after[key], key).toEqual(changed[key])
    else expect(after[key], key).toBe(before[key])
  }
}

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(NOW))
})
afterEach(() => {
  vi.useRealTimers()
})

describe('AgentStore', () => {
  it('starts signed out with every initial value', () => {
    const s = store()
    expect(s.config).toBeNull()
    expect([s.isTracking, s.isPaused, s.isConnected, s.isIdle, s.darkMode, s.isOnBreak, s.showCloseWarning]).toEqual(Array(7).fill(false))
    expect([s.currentApp, s.currentTitle, s.currentUrl]).toEqual(['', '', ''])
    expect([s.activeDuration, s.idleDuration, s.pendingActivities, s.screenshotsTaken]).toEqual([0, 0, 0, 0])
    expect([s.lastSyncAt, s.sessionStartedAt, s.lastScreenshotAt, s.breakEndsAt, s.signedOutReason, s.tokenStorageWarning]).toEqual(Array(6).fill(null))
    expect([...s.todayApps]).toEqual([])
    expect([...s.todayUrls]).toEqual([])
    expect(s.breakSchedule).toEqual([])
    expect(s.themeMode).toBe('system')
  })

  it('holds its fields in their documented order, at the start and after a logout', () => {
    const ORDER = [
      'config', 'isTracking', 'isPaused', 'isConnected', 'isIdle', 'currentApp', 'currentTitle', 'currentUrl',
      'activeDuration', 'idleDuration', 'pendingActivities', 'lastSyncAt', 'sessionStartedAt', 'screenshotsTaken',
      'lastScreenshotAt', 'todayApps', 'todayUrls', 'darkMode', 'themeMode', 'breakSchedule', 'isOnBreak',
      'breakEndsAt', 'showCloseWarning', 'signedOutReason', 'tokenStorageWarning',
    ]
    const fields = () => Object.keys(store()).filter((k) => typeof store()[k as keyof AgentState] !== 'function')
    expect(Object.keys(initialAgentState())).toEqual(ORDER)
    useAgentStore.setState(useAgentStore.getInitialState(), true)
    expect(fields()).toEqual(ORDER)
    installFakeBridge(fakeStorePlugin(new Map()))
    installFakeFetch(() => new Response(null, { status: 204 }))
    store().logout()
    expect(fields()).toEqual(ORDER)
  })

  const lunch = [{ name: 'Lunch', startTime: '12:00', endTime: '13:00', enabled: true }]
  it.each<[string, Partial<AgentState>, () => void, Partial<AgentState>]>([
    ['setConfig signs in, shows online and clears the message', { signedOutReason: 'ended' }, () => store().setConfig(config), { config, isConnected: true, signedOutReason: null }],
    ['setTokenStorageWarning sets the warning', {}, () => store().setTokenStorageWarning(TOKEN_STORAGE_WARNING), { tokenStorageWarning: TOKEN_STORAGE_WARNING }],
    ['setTracking(true) during a pause ends the pause', { isPaused: true }, () => store().setTracking(true), { isTracking: true, isPaused: false }],
    ['setTracking(false) also clears a pause', { isTracking: true, isPaused: true }, () => store().setTracking(false), { isTracking: false, isPaused: false }],
    ['setPaused', { isTracking: true }, () => store().setPaused(true), { isPaused: true }],
    ['setConnected', {}, () => store().setConnected(true), { isConnected: true }],
    ['setIdle', {}, () => store().setIdle(true), { isIdle: true }],
    ['setCurrentWindow with an address', {}, () => store().setCurrentWindow('Firefox', 'Docs', 'docs.example.com'), { currentApp: 'Firefox', currentTitle: 'Docs', currentUrl: 'docs.example.com' }],
    ['setCurrentWindow without an address clears it', { currentUrl: 'old.example.com' }, () => store().setCurrentWindow('Code', 'main.ts'), { currentApp: 'Code', currentTitle: 'main.ts', currentUrl: '' }],
    ['incrementActive', { activeDuration: 41 }, () => store().incrementActive(), { activeDuration: 42 }],
    ['incrementIdle', { idleDuration: 9 }, () => store().incrementIdle(), { idleDuration: 10 }],
    ['adjustIdleRetro moves seconds from active to idle', { activeDuration: 400, idleDuration: 5 }, () => store().adjustIdleRetro(300), { activeDuration: 100, idleDuration: 305 }],
    ['adjustIdleRetro stops active at 0 but adds every second to idle', { activeDuration: 100, idleDuration: 5 }, () => store().adjustIdleRetro(300), { activeDuration: 0, idleDuration: 305 }],
    ['setPendingActivities', {}, () => store().setPendingActivities(17), { pendingActivities: 17 }],
    ['setSynced', {}, () => store().setSynced(), { lastSyncAt: NOW }],
    ['setSessionStarted', {}, () => store().setSessionStarted(), { sessionStartedAt: NOW }],
    ['incrementScreenshots', { screenshotsTaken: 2 }, () => store().incrementScreenshots(), { screenshotsTaken: 3 }],
    ['setLastScreenshot', {}, () => store().setLastScreenshot(), { lastScreenshotAt: NOW }],
    ['setBreakSchedule', {}, () => store().setBreakSchedule(lunch), { breakSchedule: lunch }],
    ['setOnBreak with an end time', {}, () => store().setOnBreak(true, '13:00'), { isOnBreak: true, breakEndsAt: '13:00' }],
    ['setOnBreak without an end time', { isOnBreak: true, breakEndsAt: '13:00' }, () => store().setOnBreak(false), { isOnBreak: false, breakEndsAt: null }],
    ['setCloseWarning', {}, () => store().setCloseWarning(true), { showCloseWarning: true }],
  ])('%s, and nothing else', (_label, start, act, changed) => {
    expectOnly(start, act, changed)
  })

  it.each([
    ['trackApp', 'todayApps', (k: string, n: number) => store().trackApp(k, n)],
    ['trackUrl', 'todayUrls', (k: string, n: number) => store().trackUrl(k, n)],
  ] as const)('%s adds a new key and adds to a known one, without touching the old map', (_label, field, track) => {
    track('Firefox', 10)
    const first = store()[field]
    track('Firefox', 20)
    track('Code', 10)
    expect([...store()[field]]).toEqual([['Firefox', 30], ['Code', 10]])
    expect([...first]).toEqual([['Firefox', 10]])
  })

  it('keeps names in the order they first came, names that look like numbers too', () => {
    for (const name of ['Zed', 'Firefox', '2048', '7', 'Zed', '0']) store().trackApp(name, 10)
    expect([...store().todayApps.keys()]).toEqual(['Zed', 'Firefox', '2048', '7', '0'])
  })

  it.each(['__proto__', 'constructor', 'toString'])('trackApp counts an application named %s like any other', (name) => {
    store().trackApp(name, 10)
    store().trackApp(name, 10)
    expect(store().todayApps.get(name)).toBe(20)
  })

  it('tells subscribers within the action call', () => {
    const seen: boolean[] = []
    const stop = useAgentStore.subscribe((s) => seen.push(s.isIdle))
    store().setIdle(true)
    expect(seen).toEqual([true])
    stop()
  })
})

describe('logout', () => {
  const RESET: (keyof AgentState)[] = [
    'config', 'isTracking', 'isPaused', 'isConnected', 'isIdle', 'currentApp', 'currentTitle', 'currentUrl',
    'activeDuration', 'idleDuration', 'pendingActivities', 'lastSyncAt', 'sessionStartedAt', 'screenshotsTaken',
    'lastScreenshotAt', 'todayApps', 'todayUrls', 'breakSchedule', 'isOnBreak', 'breakEndsAt', 'tokenStorageWarning',
  ]

  function signedInAndBusy(): Partial<AgentState> {
    return {
      config,
      isTracking: true,
      isPaused: true,
      isConnected: true,
      isIdle: true,
      currentApp: 'Firefox',
      currentTitle: 'Docs',
      currentUrl: 'docs.example.com',
      activeDuration: 100,
      idleDuration: 50,
      pendingActivities: 4,
      lastSyncAt: NOW,
      sessionStartedAt: NOW,
      screenshotsTaken: 3,
      lastScreenshotAt: NOW,
      todayApps: new Map([['Firefox', 100]]),
      todayUrls: new Map([['docs.example.com', 100]]),
      breakSchedule: [{ name: 'Lunch', startTime: '12:00', endTime: '13:00', enabled: true }],
      isOnBreak: true,
      breakEndsAt: '13:00',
      tokenStorageWarning: TOKEN_STORAGE_WARNING,
      darkMode: true,
      themeMode: 'dark',
      showCloseWarning: true,
      signedOutReason: 'kept',
    }
  }

  function setup() {
    const disk = new Map<string, Record<string, unknown>>([[STORE_FILE, { themeMode: 'dark', lastLogin: { email: 'jo@acme.test', serverUrl: config.serverUrl }, session: stripToken(config) }]])
    const bridge = installFakeBridge(fakeStorePlugin(disk))
    const net = installFakeFetch(() => new Response(null, { status: 204 }))
    return { disk, bridge, net }
  }

  it('resets the session fields at once and keeps theme, close warning and message', () => {
    setup()
    useAgentStore.setState(signedInAndBusy())
    store().logout()
    const s = store()
    const pick = (state: AgentState) => Object.fromEntries(RESET.map((k) => [k, state[k]]))
    expect(pick(s)).toEqual(pick(initialAgentState()))
    expect(Object.keys(initialSessionState()).sort()).toEqual([...RESET].sort())
    expect([s.darkMode, s.themeMode, s.showCloseWarning, s.signedOutReason]).toEqual([true, 'dark', true, 'kept'])
  })

  it('switches native tracking off, tells the server, drops the stored session and clears the keychain', async () => {
    const { disk, bridge, net } = setup()
    useAgentStore.setState(signedInAndBusy())
    store().logout()
    await flushPromises(20)
    expect(bridge.calls).toContainEqual({ cmd: 'set_tracking', args: { tracking: false } })
    expect(bridge.calls).toContainEqual({ cmd: 'clear_agent_token', args: {} })
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'dark', lastLogin: { email: 'jo@acme.test', serverUrl: config.serverUrl } })
    expect(net.requests).toHaveLength(1)
    expect(net.requests[0]!.url).toBe('https://org.example.com/api/v1/agent/logout')
    expect(net.requests[0]!.init.headers).toEqual({ Authorization: 'Bearer tok-1' })
  })

  it('sends no logout call when signed out', async () => {
    const { net, bridge } = setup()
    store().logout()
    await flushPromises(20)
    expect(net.requests).toHaveLength(0)
    expect(bridge.commands()).toContain('clear_agent_token')
  })

  it('logs a failed keychain clearing and ignores every other failure', async () => {
    installFakeBridge((call) => {
      throw `failed: ${call.cmd}`
    })
    installFakeFetch(() => Promise.reject(new TypeError('offline')))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useAgentStore.setState(signedInAndBusy())
    expect(() => store().logout()).not.toThrow()
    await flushPromises(20)
    expect(error).toHaveBeenCalledTimes(1)
    expect(error).toHaveBeenCalledWith('[auth] Could not delete the agent token from the OS keychain:', 'failed: clear_agent_token')
    expect(store().config).toBeNull()
  })
})

describe('sessionEnded', () => {
  it('stops tracking, signs out and leaves the message', async () => {
    installFakeBridge(fakeStorePlugin(new Map()))
    const net = installFakeFetch(() => new Response(null, { status: 204 }))
    useAgentStore.setState({ config, isTracking: true, isPaused: true, isConnected: true })
    const seen: [boolean, AgentConfig | null, string | null][] = []
    const stop = useAgentStore.subscribe((s) => seen.push([s.isTracking, s.config, s.signedOutReason]))
    store().sessionEnded('Your session has ended. Sign in again to resume tracking.')
    stop()
    // Tracking goes off while the configuration is still there, then the
    // session is gone, then the message is set.
    expect(seen[0]).toEqual([false, config, null])
    expect(seen.at(-1)).toEqual([false, null, 'Your session has ended. Sign in again to resume tracking.'])
    expect(store().isPaused).toBe(false)
    await flushPromises(20)
    expect(net.requests.map((r) => r.url)).toEqual(['https://org.example.com/api/v1/agent/logout'])
  })

  it('is cleared by the next sign-in, which shows online at once', () => {
    installFakeBridge()
    installFakeFetch(() => new Response(null))
    store().sessionEnded('ended')
    store().setConfig(config)
    expect([store().signedOutReason, store().isConnected]).toEqual([null, true])
  })
})

describe('setThemeMode', () => {
  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('%s with a dark desktop %s sets darkMode %s and the root class', (mode, desktopDark, dark) => {
    installFakeBridge(fakeStorePlugin(new Map()))
    installMatchMedia(desktopDark)
    store().setThemeMode(mode, false)
    expect([store().themeMode, store().darkMode]).toEqual([mode, dark])
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
  })

  it('saves the mode in both places by default', async () => {
    const disk = new Map<string, Record<string, unknown>>()
    installFakeBridge(fakeStorePlugin(disk))
    installMatchMedia(false)
    store().setThemeMode('dark')
    await flushPromises(20)
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'dark' })
    expect(window.localStorage.getItem('themeMode')).toBe('dark')
  })

  it('saves nothing without persist', async () => {
    const bridge = installFakeBridge()
    installMatchMedia(false)
    store().setThemeMode('dark', false)
    await flushPromises(20)
    expect(bridge.calls).toEqual([])
    expect(window.localStorage.getItem('themeMode')).toBeNull()
  })
})
