// The page's side of the agent's way out. Before the native side ends the
// process (the window closed, the tray's quit, an update's restart, a
// SIGTERM from the ending desktop session), it calls `window.__brenzoQuit`
// and waits, within a bound of its own, for the promise it returns.
//
// Records never depend on this: a batch on its way to the server stays in
// the native queue's file until its fate is reported, and the native side
// puts it back at the next start if the page goes first. What the page must
// still do is what only it can: let a sign-out's logout call leave, and let
// samples on their way into the queue (those waiting for their account's
// claim among them) get there.
import { settled } from './outstanding'
import { claimForWaitingSamples } from './queueOwner'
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

/** Finishes the page's part of the way out; the same promise however often it is asked. */
export function prepareForQuit(): Promise<null> {
  preparing ??= (async () => {
    // No batch leaves from now on; those under way are cut short, so that a
    // logout call waiting behind a final batch can go.
    holdUploadsForQuit()
    // Samples waiting for a claim get one more (within the records' bound).
    void claimForWaitingSamples()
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
