// The close warning: the native side refuses a close while the tracking flag
// is set and tells the page, which asks the user what to do.
import { setNativeTracking } from '../../bridge/commands'
import { listen } from '../../bridge/events'
import { closeWindow, hideWindow } from '../../bridge/window'
import { useAgentStore } from '../../store/agentStore'

export const CLOSE_REQUESTED_EVENT = 'close-requested-while-tracking'

/**
 * Shows the warning on every refused close. Returns the function that ends
 * the subscription; a subscription that cannot be made shows no dialog (the
 * native guard still refuses the close).
 */
export function watchCloseRequests(): () => void {
  let ended = false
  let unlisten: (() => Promise<void>) | null = null
  listen(CLOSE_REQUESTED_EVENT, () => useAgentStore.getState().setCloseWarning(true)).then(
    (stop) => {
      if (ended) stop().catch(() => {})
      else unlisten = stop
    },
    () => {},
  )
  return () => {
    ended = true
    unlisten?.().catch(() => {})
  }
}

/** "Stop & close": the native flag goes off before the close, so the close passes. */
export async function stopAndClose(): Promise<void> {
  const s = useAgentStore.getState()
  s.setCloseWarning(false)
  s.setTracking(false)
  try {
    await setNativeTracking(false)
  } catch {
    // The close below is refused again and the warning comes back: nothing lost.
  }
  try {
    await closeWindow()
  } catch {
    // Ignored: the window stays open.
  }
}

/** Hides the window; tracking goes on and the tray brings the window back. */
export async function minimizeToTray(): Promise<void> {
  try {
    await hideWindow()
  } catch {
    // Ignored: the window stays visible.
  }
}

/** "Minimize to tray" in the warning. */
export function dismissToTray(): Promise<void> {
  useAgentStore.getState().setCloseWarning(false)
  return minimizeToTray()
}
