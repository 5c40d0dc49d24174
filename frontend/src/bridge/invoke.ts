// Client side of the agent's command bridge.
//
// The native shell registers a WebKit script message handler with reply named
// "brenzo". Every call posts one JSON text and gets back exactly one reply: a
// JSON text that is either {"ok": <answer>} or {"err": "<error text>"}.
// Callers see the answer on success and the bare error text (a string, never
// an Error object) on failure, so the Parts' error texts reach them unchanged.

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer

interface BridgeHandler {
  postMessage(message: string): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, BridgeHandler | undefined> }
  }
}

export const BRIDGE_UNAVAILABLE =
  'The agent bridge is unavailable: this page only works inside the Brenzotrak Agent window'

function bridgeHandler(): BridgeHandler | undefined {
  if (typeof window === 'undefined') return undefined
  const handler = window.webkit?.messageHandlers?.brenzo
  return handler && typeof handler.postMessage === 'function' ? handler : undefined
}

function encodeCall(cmd: string, args: InvokeArgs): string {
  // A raw byte payload travels as a plain list of numbers so that the native
  // side can tell it apart from a JSON argument object.
  if (args instanceof Uint8Array) {
    return JSON.stringify({ cmd, bytes: Array.from(args) })
  }
  if (args instanceof ArrayBuffer) {
    return JSON.stringify({ cmd, bytes: Array.from(new Uint8Array(args)) })
  }
  return JSON.stringify({ cmd, args })
}

function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

function decodeReply(cmd: string, reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  if (typeof reply !== 'string') {
    return { ok: false, error: `malformed reply from the agent bridge for ${cmd}` }
  }
  let parsed: unknown
  try {
    parsed = JSON.parse(reply)
  } catch {
    return { ok: false, error: `malformed reply from the agent bridge for ${cmd}` }
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>
    if ('err' in record) return { ok: false, error: failureText(record.err) }
    if ('ok' in record) return { ok: true, value: record.ok }
  }
  return { ok: false, error: `malformed reply from the agent bridge for ${cmd}` }
}

/**
 * Calls a native command. Resolves with its JSON answer; rejects with its
 * error text (a string).
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const handler = bridgeHandler()
  if (!handler) return Promise.reject(BRIDGE_UNAVAILABLE)
  let message: string
  try {
    message = encodeCall(cmd, args)
  } catch (e) {
    // For example a BigInt or a cyclic object among the arguments.
    return Promise.reject(`could not encode the arguments of ${cmd}: ${failureText(e)}`)
  }
  let pending: Promise<unknown>
  try {
    pending = Promise.resolve(handler.postMessage(message))
  } catch (e) {
    return Promise.reject(failureText(e))
  }
  return pending.then(
    (reply) => {
      const decoded = decodeReply(cmd, reply)
      if (decoded.ok) return decoded.value as T
      throw decoded.error
    },
    (reason: unknown) => {
      throw failureText(reason)
    },
  )
}
