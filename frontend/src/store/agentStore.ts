// The page's one client-state store. Components read it through selectors;
// timers and loops read `useAgentStore.getState()` at the moment they need a
// value and call the actions directly. Every action is a shallow merge and
// subscribers are told within the call.
import { create } from 'zustand'
import type { BreakScheduleEntry } from '../api/records'
import { postLogout } from '../api/calls'
import { clearAgentToken, setNativeTracking } from '../bridge/commands'
import { deleteStoreKey } from '../bridge/storeFile'
import { afterQueueWork, claimQueue } from '../sync/queueOwner'
import { outstanding } from '../sync/outstanding'
import { applyThemeMode, saveThemeMode, type ThemeMode } from '../theme/mode'
import type { AgentConfig } from './config'

/**
 * Seconds per key, keys in the order they were first added. A Map keeps
 * that order for every name; an object would list names that look like
 * numbers ("7", "2048") first, in numeric order.
 */
export type SecondsMap = ReadonlyMap<string, number>

export interface AgentState {
  config: AgentConfig | null
  isTracking: boolean
  isPaused: boolean
  isConnected: boolean
  isIdle: boolean
  currentApp: string
  currentTitle: string
  currentUrl: string
  activeDuration: number
  idleDuration: number
  pendingActivities: number
  lastSyncAt: string | null
  sessionStartedAt: string | null
  screenshotsTaken: number
  lastScreenshotAt: string | null
  todayApps: SecondsMap
  todayUrls: SecondsMap
  darkMode: boolean
  themeMode: ThemeMode
  breakSchedule: BreakScheduleEntry[]
  isOnBreak: boolean
  breakEndsAt: string | null
  showCloseWarning: boolean
  signedOutReason: string | null
  tokenStorageWarning: string | null
}

export interface AgentActions {
  setConfig(config: AgentConfig): void
  setTokenStorageWarning(warning: string | null): void
  sessionEnded(message: string): void
  setTracking(tracking: boolean): void
  setPaused(paused: boolean): void
  setConnected(connected: boolean): void
  setIdle(idle: boolean): void
  setCurrentWindow(app: string, title: string, url?: string): void
  incrementActive(): void
  incrementIdle(): void
  adjustIdleRetro(seconds: number): void
  setPendingActivities(count: number): void
  setSynced(): void
  setSessionStarted(): void
  incrementScreenshots(): void
  setLastScreenshot(): void
  trackApp(app: string, seconds: number): void
  trackUrl(url: string, seconds: number): void
  setBreakSchedule(schedule: BreakScheduleEntry[]): void
  setOnBreak(onBreak: boolean, endsAt?: string | null): void
  setCloseWarning(show: boolean): void
  setThemeMode(mode: ThemeMode, persist?: boolean): void
  logout(): void
}

export type AgentStore = AgentState & AgentActions

function emptyMap(): SecondsMap {
  return new Map()
}

/** A new map, so subscribers see the change; a known key keeps its place. */
function addSeconds(map: SecondsMap, key: string, seconds: number): SecondsMap {
  return new Map(map).set(key, (map.get(key) ?? 0) + seconds)
}

const now = () => new Date().toISOString()

/** The fields that a logout puts back; theme, close warning and message stay. */
export type SessionState = Omit<AgentState, 'darkMode' | 'themeMode' | 'showCloseWarning' | 'signedOutReason'>

export function initialSessionState(): SessionState {
  const { darkMode: _d, themeMode: _t, showCloseWarning: _c, signedOutReason: _r, ...session } = initialAgentState()
  return session
}

/** Every field at its initial value, in the fields' documented order. */
export function initialAgentState(): AgentState {
  return {
    config: null,
    isTracking: false,
    isPaused: false,
    isConnected: false,
    isIdle: false,
    currentApp: '',
    currentTitle: '',
    currentUrl: '',
    activeDuration: 0,
    idleDuration: 0,
    pendingActivities: 0,
    lastSyncAt: null,
    sessionStartedAt: null,
    screenshotsTaken: 0,
    lastScreenshotAt: null,
    todayApps: emptyMap(),
    todayUrls: emptyMap(),
    darkMode: false,
    themeMode: 'system',
    breakSchedule: [],
    isOnBreak: false,
    breakEndsAt: null,
    showCloseWarning: false,
    signedOutReason: null,
    tokenStorageWarning: null,
  }
}

/** Starts a background step whose failure must not reach the caller. */
function inBackground(step: () => Promise<unknown>, onError: (e: unknown) => void = () => {}): void {
  try {
    step().catch(onError)
  } catch (e) {
    onError(e)
  }
}

export const useAgentStore = create<AgentStore>()((set, get) => ({
  ...initialAgentState(),

  setConfig: (config) => {
    set({ config, isConnected: true, signedOutReason: null })
    // The records of another account still queued on disk are dropped now,
    // before this session can upload anything.
    inBackground(() => claimQueue(config))
  },
  setTokenStorageWarning: (tokenStorageWarning) => set({ tokenStorageWarning }),
  sessionEnded: (message) => {
    get().setTracking(false)
    get().logout()
    set({ signedOutReason: message })
  },
  setTracking: (isTracking) => set({ isTracking, isPaused: false }),
  setPaused: (isPaused) => set({ isPaused }),
  setConnected: (isConnected) => set({ isConnected }),
  setIdle: (isIdle) => set({ isIdle }),
  setCurrentWindow: (currentApp, currentTitle, currentUrl = '') => set({ currentApp, currentTitle, currentUrl }),
  incrementActive: () => set((s) => ({ activeDuration: s.activeDuration + 1 })),
  incrementIdle: () => set((s) => ({ idleDuration: s.idleDuration + 1 })),
  adjustIdleRetro: (seconds) =>
    set((s) => ({
      activeDuration: Math.max(0, s.activeDuration - seconds),
      idleDuration: s.idleDuration + seconds,
    })),
  setPendingActivities: (pendingActivities) => set({ pendingActivities }),
  setSynced: () => set({ lastSyncAt: now() }),
  setSessionStarted: () => set({ sessionStartedAt: now() }),
  incrementScreenshots: () => set((s) => ({ screenshotsTaken: s.screenshotsTaken + 1 })),
  setLastScreenshot: () => set({ lastScreenshotAt: now() }),
  trackApp: (app, seconds) => set((s) => ({ todayApps: addSeconds(s.todayApps, app, seconds) })),
  trackUrl: (url, seconds) => set((s) => ({ todayUrls: addSeconds(s.todayUrls, url, seconds) })),
  setBreakSchedule: (breakSchedule) => set({ breakSchedule }),
  setOnBreak: (isOnBreak, breakEndsAt = null) => set({ isOnBreak, breakEndsAt }),
  setCloseWarning: (showCloseWarning) => set({ showCloseWarning }),
  setThemeMode: (mode, persist = true) => {
    if (persist) inBackground(() => saveThemeMode(mode))
    const darkMode = applyThemeMode(mode)
    set({ themeMode: mode, darkMode })
  },
  logout: () => {
    // Everything that talks to the native side or the server runs in the
    // background: the page switches to the signed-out view at once.
    const config = get().config
    inBackground(() => setNativeTracking(false))
    if (config && config.apiToken && config.serverUrl) {
      const { serverUrl, apiToken } = config
      // After the work on the queue already under way, the final batch of a
      // sign-out among it: that batch needs the token the logout ends. The
      // agent's way out waits for the call to leave.
      inBackground(() => outstanding('logout', afterQueueWork(() => postLogout(serverUrl, apiToken))))
    }
    inBackground(() => deleteStoreKey('session'))
    inBackground(
      () => clearAgentToken(),
      (e) => console.error('[auth] Could not delete the agent token from the OS keychain:', e),
    )
    set(initialSessionState())
  },
}))
