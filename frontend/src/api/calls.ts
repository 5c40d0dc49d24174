// The calls to the organisation's server. Each returns the fetch answer as it
// is; what an outcome means is decided by the caller.
import type { AgentConfig, StoredSession } from '../store/config'
import { API_PATHS, DEFAULT_REQUEST_TIMEOUT_MS, HEARTBEAT_TIMEOUT_MS } from './constants'
import { agentHeaders, fetchWithTimeout } from './http'
import type { DeviceInfo } from '../bridge/types'
import {
  buildHeartbeatRequest,
  releaseQueryUrl,
  type RegisterRequest,
  type ScreenshotUpload,
  type SyncBatch,
} from './records'

/** Sign-in. The caller owns the abort signal, which also covers its device query. */
export function postRegister(base: string, request: RegisterRequest, signal?: AbortSignal): Promise<Response> {
  return fetch(`${base}${API_PATHS.register}`, {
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

export function postSync(
  config: AgentConfig,
  batch: SyncBatch,
  timeoutMs: number = DEFAULT_REQUEST_TIMEOUT_MS,
): Promise<Response> {
  return fetchWithTimeout(
    `${config.serverUrl}${API_PATHS.sync}`,
    { method: 'POST', headers: agentHeaders(config.tenantId, config.apiToken), body: JSON.stringify(batch) },
    timeoutMs,
  )
}

export function postScreenshot(config: AgentConfig, upload: ScreenshotUpload): Promise<Response> {
  return fetchWithTimeout(
    `${config.serverUrl}${API_PATHS.screenshot}`,
    { method: 'POST', headers: agentHeaders(config.tenantId, config.apiToken), body: JSON.stringify(upload) },
    DEFAULT_REQUEST_TIMEOUT_MS,
  )
}

/** Logout: only the Authorization header, no body and no time limit. */
export function postLogout(base: string, token: string): Promise<Response> {
  return fetch(`${base}${API_PATHS.logout}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
  })
}

/** Release check; bypasses the web cache so a new release is seen at once. */
export function fetchRelease(base: string, device: DeviceInfo | null): Promise<Response> {
  return fetch(releaseQueryUrl(base, device), { cache: 'no-store' })
}
