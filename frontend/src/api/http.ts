import { DEFAULT_REQUEST_TIMEOUT_MS } from './constants'
import { isRecord } from '../lib/json'

/**
 * fetch with an abort timer that runs until the answer's head arrives.
 * Reading the body afterwards is not limited. An expired timer makes the
 * call fail like any network failure.
 */
export async function fetchWithTimeout(
  url: string,
  init: Omit<RequestInit, 'signal'> = {},
  timeoutMs: number = DEFAULT_REQUEST_TIMEOUT_MS,
): Promise<Response> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), timeoutMs)
  try {
    return await fetch(url, { ...init, signal: controller.signal })
  } finally {
    clearTimeout(timer)
  }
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

/** Headers of the agent calls, in the order the server expects them. */
export function agentHeaders(tenantId: string, token: string): Record<string, string> {
  return {
    'Content-Type': 'application/json',
    'x-tenant-id': tenantId,
    Authorization: `Bearer ${token}`,
  }
}

export function isSuccess(response: Response): boolean {
  return response.status >= 200 && response.status <= 299
}
