// The page's side of the agent's way out. Before the native side ends the
// process (the window closed, the tray's quit, an update's restart, a
// SIGTERM from the ending desktop session), it calls `window.__brenzoQuit`
// and waits, within a bound of its own, for the promise it returns. By then
// nothing the page holds may be lost with it: batches waiting for the
// server's answer are back in the native queue, records on their way into
// the queue are in it, and a sign-out's logout call has left.
import { settled } from './outstanding'
import { queueWorkSettled } from './queueOwner'
import { holdUploadsForQuit } from './uploadLoops'

/** How long the way out waits for records still on their way into the queue. */
export const RECORDS_WAIT_MS = 2000
/** How long it waits for the answer to a logout call, so that the call has left before the page goes. */
export const LOGOUT_WAIT_MS = 1500

declare global {
  interface Window {
    __brenzoQuit?: () => Promise<null>
  }
}

let preparing: Promise<null> | null = null

/** Puts back what the page holds; the same promise however often it is asked. */
export function prepareForQuit(): Promise<null> {
  preparing ??= (async () => {
    holdUploadsForQuit()
    // Cut-short batches go back to the queue within their turns, and a
    // sign-out's logout call starts once the turns before it have ended.
    await queueWorkSettled()
    await settled('records', RECORDS_WAIT_MS)
    await settled('logout', LOGOUT_WAIT_MS)
    return null
  })()
  return preparing
}

/** Lets the native side call `prepareForQuit`. */
export function installQuitHook(): void {
  if (typeof window !== 'undefined') window.__brenzoQuit = prepareForQuit
}

/** Forgets an earlier way out (tests only). */
export function resetQuitForTests(): void {
  preparing = null
}
