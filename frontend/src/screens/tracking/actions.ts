// What the tracking screen's buttons do. The timers respond to the store
// changes these make (see trackingController).
import { DEFAULT_SERVER_URL } from '../../api/constants'
import { openUrl } from '../../bridge/window'
import { useAgentStore } from '../../store/agentStore'
import { nextThemeMode } from '../../theme/mode'

const store = () => useAgentStore.getState()

export type TrackingPhase = 'stopped' | 'break' | 'paused' | 'running'

export function trackingPhase(s: { isTracking: boolean; isOnBreak: boolean; isPaused: boolean }): TrackingPhase {
  if (!s.isTracking) return 'stopped'
  if (s.isOnBreak) return 'break'
  if (s.isPaused) return 'paused'
  return 'running'
}

export const PHASE_LABELS: Record<TrackingPhase, string> = {
  stopped: 'Not tracking',
  break: 'On break',
  paused: 'Paused',
  running: 'Tracking',
}

export function toggleTracking(): void {
  store().setTracking(!store().isTracking)
}

/** A break holds the pause: only its end resumes. */
export function togglePause(): void {
  const s = store()
  if (s.isOnBreak) return
  s.setPaused(!s.isPaused)
}

export function portalAddress(serverUrl: string | null | undefined): string {
  return `${serverUrl || DEFAULT_SERVER_URL}/dashboard`
}

export function openPortal(): void {
  openUrl(portalAddress(store().config?.serverUrl)).catch(() => {})
}

export function cycleThemeMode(): void {
  store().setThemeMode(nextThemeMode(store().themeMode))
}

export const THEME_NAMES = { system: 'System default', dark: 'Dark', light: 'Light' } as const
