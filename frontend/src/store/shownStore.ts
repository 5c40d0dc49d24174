// What the tracking screen draws reads the store through here rather than through
// `useAgentStore`. While the page is hidden (the window in the tray) nothing it
// draws is seen, so these readers are not told of changes: the counter and the
// samples keep changing the store, and the timers and loops that read it keep
// running, but no component renders. When the page is shown again every reader is
// told at once, and the screen shows the current figures in its first frame.
//
// Only for what is drawn: anything that must act on a change while hidden
// subscribes to the store itself.
import { useSyncExternalStore } from 'react'
import { useAgentStore, type AgentStore } from './agentStore'

const readers = new Set<() => void>()
let staleWhileHidden = false
let unsubscribeStore: (() => void) | null = null

const isHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'

function tellReaders() {
  for (const reader of [...readers]) reader()
}

function onStoreChange() {
  if (isHidden()) staleWhileHidden = true
  else tellReaders()
}

function onVisibilityChange() {
  if (isHidden() || !staleWhileHidden) return
  staleWhileHidden = false
  tellReaders()
}

function subscribeShown(reader: () => void): () => void {
  if (unsubscribeStore === null) {
    unsubscribeStore = useAgentStore.subscribe(onStoreChange)
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibilityChange)
  }
  readers.add(reader)
  return () => {
    readers.delete(reader)
    if (readers.size > 0 || unsubscribeStore === null) return
    unsubscribeStore()
    unsubscribeStore = null
    staleWhileHidden = false
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVisibilityChange)
  }
}

/**
 * One value of the store for display, told of changes only while the page is
 * shown. The selector picks a field or computes a plain value (a number, a text),
 * as with `useAgentStore`.
 */
export function useShownStore<T>(selector: (s: AgentStore) => T): T {
  const snapshot = () => selector(useAgentStore.getState())
  return useSyncExternalStore(subscribeShown, snapshot, snapshot)
}
