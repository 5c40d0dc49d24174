// Native-to-page events.
//
// The shell delivers an event by evaluating
// `window.__brenzoEvents.dispatch(name, payload)` in the page. Handlers are
// kept here, and the shell is told about each one through the event plugin so
// that it knows which events the page wants.
import { invoke } from './invoke'

export interface BrenzoEvent<T> {
  event: string
  id: number
  payload: T
}

export type EventHandler<T> = (event: BrenzoEvent<T>) => void
export type UnlistenFn = () => Promise<void>

interface Dispatcher {
  dispatch(event: string, payload: unknown): number
}

declare global {
  interface Window {
    __brenzoEvents?: Dispatcher
  }
}

const handlers = new Map<number, { event: string; handler: EventHandler<unknown> }>()
let nextHandlerId = 1

function dispatch(event: string, payload: unknown): number {
  let delivered = 0
  // Copy first: a handler may unlisten (itself or others) while we iterate.
  for (const [id, entry] of [...handlers]) {
    if (entry.event !== event || !handlers.has(id)) continue
    delivered += 1
    try {
      entry.handler({ event, id, payload })
    } catch (e) {
      // One faulty handler must not keep the event from the others, nor throw
      // back into the native side's script evaluation.
      console.error('[events] handler for', event, 'failed:', e)
    }
  }
  return delivered
}

if (typeof window !== 'undefined') {
  window.__brenzoEvents = { dispatch }
}

/**
 * Subscribes to a native event. Resolves to a function that ends the
 * subscription; rejects with the bridge's error text when the shell refuses.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = nextHandlerId++
  handlers.set(id, { event, handler: handler as EventHandler<unknown> })
  try {
    await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id })
  } catch (e) {
    handlers.delete(id)
    throw e
  }
  let done = false
  return async () => {
    if (done) return
    done = true
    handlers.delete(id)
    await invoke('plugin:event|unlisten', { event, eventId: id })
  }
}
