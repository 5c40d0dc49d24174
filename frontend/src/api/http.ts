import { DEFAULT_REQUEST_TIMEOUT_MS } from './constants'
import { isRecord } from '../lib/json'

/**
 * Largest answer body the page reads. Every answer the page cares about is a
 * small JSON text; a longer body fails to read, as a body that is not JSON
 * would, instead of filling the page's memory.
 */
export const MAX_ANSWER_BYTES = 1_048_576

// Statuses whose answers never carry a body, so they cannot be rebuilt with one.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304])

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError')
}

/** The promise's outcome, or the signal's abort failure as soon as it fires. */
export function untilAborted<T>(promise: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(abortReason(signal))
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal))
    signal.addEventListener('abort', onAbort, { once: true })
    promise.then(
      (value) => {
        signal.removeEventListener('abort', onAbort)
        resolve(value)
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort)
        reject(error)
      },
    )
  })
}

/**
 * The answer with a body that ends in failure once the signal fires or more
 * than MAX_ANSWER_BYTES arrived. `finished` runs once, when the body has been
 * read to its end, has failed or was cancelled (at once for an answer
 * without a body). Racing each read against the signal keeps the limit even
 * where aborting the request would not end a body that is already streaming.
 */
function boundedAnswer(response: Response, signal: AbortSignal, finished: () => void): Response {
  let done = false
  const finish = () => {
    if (done) return
    done = true
    finished()
  }
  if (response.body === null || NULL_BODY_STATUSES.has(response.status)) {
    response.body?.cancel().catch(() => {})
    finish()
    return response
  }
  const reader = response.body.getReader()
  let received = 0
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      try {
        const chunk = await untilAborted(reader.read(), signal)
        if (chunk.done) {
          finish()
          controller.close()
          return
        }
        received += chunk.value.byteLength
        if (received > MAX_ANSWER_BYTES) throw new RangeError(`answer body larger than ${MAX_ANSWER_BYTES} bytes`)
        controller.enqueue(chunk.value)
      } catch (e) {
        finish()
        reader.cancel().catch(() => {})
        controller.error(e)
      }
    },
    cancel(reason) {
      finish()
      return reader.cancel(reason).catch(() => {})
    },
  })
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers })
}

/**
 * fetch under a time limit that covers the whole answer: the head must
 * arrive within `timeoutMs`, and reading the body fails once the same limit
 * runs out. An expired limit makes the call, or the reading of its body,
 * fail like a network failure. The body is bounded by MAX_ANSWER_BYTES.
 * `cutShort`, when given, ends the call and its body the same way, earlier.
 */
export async function fetchWithTimeout(
  url: string,
  init: Omit<RequestInit, 'signal'> = {},
  timeoutMs: number = DEFAULT_REQUEST_TIMEOUT_MS,
  cutShort?: AbortSignal,
): Promise<Response> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), timeoutMs)
  const onCut = () => controller.abort(cutShort?.reason)
  if (cutShort?.aborted) onCut()
  else cutShort?.addEventListener('abort', onCut, { once: true })
  const stop = () => {
    clearTimeout(timer)
    cutShort?.removeEventListener('abort', onCut)
  }
  try {
    // Raced against the signal too, so that a cut or an expired limit ends the wait here
    // whatever the fetch underneath does with it.
    const response = await untilAborted(fetch(url, { ...init, signal: controller.signal }), controller.signal)
    return boundedAnswer(response, controller.signal, stop)
  } catch (e) {
    stop()
    throw e
  }
}

/** fetch under the caller's abort signal, which covers the body as well; the body is bounded as above. */
export async function fetchWithSignal(url: string, init: RequestInit & { signal: AbortSignal }): Promise<Response> {
  const response = await fetch(url, init)
  return boundedAnswer(response, init.signal, () => {})
}

/**
 * Lets go of an answer whose body will not be read, so that its connection
 * and its time limit end now rather than when the limit runs out.
 */
export function discardBody(response: Response): void {
  if (response.bodyUsed || response.body === null) return
  response.body.cancel().catch(() => {})
}

/**
 * The error code of an unsuccessful answer: the `code` inside `error` when
 * there is one, else the top-level `code`, else null. Consumes the body.
 */
export async function readErrorCode(response: Response): Promise<string | null> {
  let body: unknown
  try {
    body = await response.json()
  } catch {
    return null
  }
  return errorCodeOf(body)
}

/** The same rule applied to an already parsed body. */
export function errorCodeOf(body: unknown): string | null {
  if (!isRecord(body)) return null
  const inner = body.error
  if (isRecord(inner) && inner.code != null) return String(inner.code)
  if (body.code != null) return String(body.code)
  return null
}

/**
 * Headers of the agent calls, in the order the server expects them. A
 * session stored without a workspace identity sends the header empty, as
 * for a workspace that the server gave none.
 */
export function agentHeaders(tenantId: string | null | undefined, token: string): Record<string, string> {
  return {
    'Content-Type': 'application/json',
    'x-tenant-id': typeof tenantId === 'string' ? tenantId : '',
    Authorization: `Bearer ${token}`,
  }
}

export function isSuccess(response: Response): boolean {
  return response.status >= 200 && response.status <= 299
}
