// The calls to the organisation's server. Each returns the fetch answer as it
// is; what an outcome means is decided by the caller. Every call runs under a
// time limit that covers its whole answer, body included, and no answer body
// is read beyond MAX_ANSWER_BYTES (see http.ts).
import type { AgentConfig, StoredSession } from '../store/config'
import { API_PATHS, DEFAULT_REQUEST_TIMEOUT_MS, HEARTBEAT_TIMEOUT_MS } from './constants'
import { agentHeaders, discardBody, fetchWithSignal, fetchWithTimeout } from './http'
import type { DeviceInfo } from '../bridge/types'
import {
  buildHeartbeatRequest,
  releaseQueryUrl,
  type RegisterRequest,
  type ScreenshotUpload,
  type SyncBatch,
} from './records'

/** Sign-in. The caller owns the abort signal, which also covers its device query. */
export function postRegister(base: string, request: RegisterRequest, signal: AbortSignal): Promise<Response> {
  return fetchWithSignal(`${base}${API_PATHS.register}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(request),
    signal,
  })
}

export function postHeartbeat(session: StoredSession, token: string): Promise<Response> {
  return fetchWithTimeout(
    `${session.serverUrl}${API_PATHS.heartbeat}`,
    {
      method: 'POST',
      headers: agentHeaders(session.tenantId, token),
      body: JSON.stringify(buildHeartbeatRequest(session)),
    },
    HEARTBEAT_TIMEOUT_MS,
  )
}

/** An activity batch; `cutShort` ends the call early, as a failure without an answer. */
export function postSync(
  config: AgentConfig,
  batch: SyncBatch,
  timeoutMs: number = DEFAULT_REQUEST_TIMEOUT_MS,
  cutShort?: AbortSignal,
): Promise<Response> {
  return fetchWithTimeout(
    `${config.serverUrl}${API_PATHS.sync}`,
    { method: 'POST', headers: agentHeaders(config.tenantId, config.apiToken), body: JSON.stringify(batch) },
    timeoutMs,
    cutShort,
  )
}

export function postScreenshot(config: AgentConfig, upload: ScreenshotUpload): Promise<Response> {
  return fetchWithTimeout(
    `${config.serverUrl}${API_PATHS.screenshot}`,
    { method: 'POST', headers: agentHeaders(config.tenantId, config.apiToken), body: JSON.stringify(upload) },
    DEFAULT_REQUEST_TIMEOUT_MS,
  )
}

/** Logout: only the Authorization header and no body. Its answer is never read. */
export async function postLogout(base: string, token: string): Promise<void> {
  const response = await fetchWithTimeout(`${base}${API_PATHS.logout}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
  })
  discardBody(response)
}

/** Release check; bypasses the web cache so a new release is seen at once. */
export function fetchRelease(base: string, device: DeviceInfo | null): Promise<Response> {
  return fetchWithTimeout(releaseQueryUrl(base, device), { cache: 'no-store' })
}

/** The organisation's theme, without headers. */
export function fetchTheme(base: string): Promise<Response> {
  return fetchWithTimeout(`${base}${API_PATHS.theme}`)
}
