// Request and answer records of the server protocol, and the functions that
// build them. Members are added in the order the server documents them;
// members that are "omitted" are left out of the object, never set to null.
import type { ActivityEvent, AnomalyReport, DeviceInfo, InputTotals } from '../bridge/types'
import type { AgentConfig, StoredSession } from '../store/config'
import { AGENT_VERSION, API_PATHS } from './constants'
import { trimBase } from './url'
import { isRecord } from '../lib/json'

export interface TrackingSettings {
  screenshotIntervalSeconds?: number | null
  activitySyncIntervalSeconds?: number | null
  heartbeatIntervalSeconds?: number | null
  idleThresholdSeconds?: number | null
  blurScreenshots?: boolean | null
  screenshotsEnabled?: boolean | null
}

export interface WorkspaceOption {
  name: string
  slug: string
}

export interface BreakScheduleEntry {
  name: string
  startTime: string
  endTime: string
  enabled: boolean
}

export interface ApiErrorBody {
  error?: { code?: string; message?: string } | string
  code?: string
  message?: string
  mfaToken?: string
  workspaces?: WorkspaceOption[]
}

export interface RegisterRequest {
  email?: string
  password?: string
  mfaToken?: string
  mfaCode?: string
  hostname: string
  os: string
  agentVersion: string
  tenantSlug?: string
}

export type RegisterCredentials =
  | { email: string; password: string; tenantSlug?: string }
  | { mfaToken: string; mfaCode: string }

export interface RegisterResponse {
  data: {
    token: string
    agentId: string
    tenantId?: string
    tenantSlug?: string
    userEmail?: string
    userName?: string
    config?: TrackingSettings | null
    breakSchedule?: BreakScheduleEntry[]
  }
}

export interface HeartbeatRequest {
  agentId: string
  status: 'online'
}

export type SyncStatus = 'break' | 'idle' | 'online' | 'offline'

export interface SyncEvent {
  type: string
  appName?: string
  windowTitle?: string
  url?: string
  durationSeconds: number
  startedAt: string
  keyboardEvents: number
  mouseEvents: number
  metadata?: unknown
}

export interface SyncBatch {
  agentId: string
  status: SyncStatus
  events: SyncEvent[]
  batchTimestamp: string
}

export interface ScreenshotUpload {
  agentId: string
  imageBase64: string
  windowTitle: string
  appName: string
  url?: string
  capturedAt: string
  blurred: boolean
}

export interface ReleaseInfo {
  published: boolean
  updateAvailable: boolean
  version: string
  notes: string | null
  pubDate: string | null
  label: string | null
  size: number | null
  downloadUrl: string
  pageUrl: string | null
}

/** Longest window title and address that an upload carries, in UTF-16 code units. */
export const MAX_WINDOW_TITLE = 500
export const MAX_URL = 2000

export const DEFAULT_SCREENSHOT_INTERVAL = 300
export const DEFAULT_ACTIVITY_SYNC_INTERVAL = 60
export const DEFAULT_HEARTBEAT_INTERVAL = 30
export const DEFAULT_IDLE_THRESHOLD = 300

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

/** Body of a sign-in call for the first step, a workspace choice or a second factor. */
export function buildRegisterRequest(
  credentials: RegisterCredentials,
  device: { hostname: string; os: string },
): RegisterRequest {
  const request: RegisterRequest = {} as RegisterRequest
  if ('mfaToken' in credentials) {
    request.mfaToken = credentials.mfaToken
    request.mfaCode = credentials.mfaCode.trim()
  } else {
    request.email = credentials.email.trim()
    request.password = credentials.password
  }
  request.hostname = device.hostname
  request.os = device.os
  request.agentVersion = AGENT_VERSION
  if ('tenantSlug' in credentials && credentials.tenantSlug !== undefined) {
    request.tenantSlug = credentials.tenantSlug
  }
  return request
}

export interface AcceptedSignIn {
  config: AgentConfig
  /** The break schedule when the answer carried a list; null otherwise. */
  breakSchedule: BreakScheduleEntry[] | null
}

/**
 * Turns a successful sign-in answer into the agent's configuration, or null
 * when the answer is not a sign-in (no non-empty `token` or `agentId`).
 * A setting takes its default only when the server's value is null or absent.
 */
export function acceptSignIn(body: unknown, serverUrl: string, typedEmail: string): AcceptedSignIn | null {
  if (!isRecord(body) || !isRecord(body.data)) return null
  const data = body.data
  const token = nonEmptyText(data.token)
  const agentId = nonEmptyText(data.agentId)
  if (token === null || agentId === null) return null
  const email = typedEmail.trim()
  const settings: Record<string, unknown> = isRecord(data.config) ? data.config : {}
  const config: AgentConfig = {
    serverUrl,
    tenantSlug: nonEmptyText(data.tenantSlug) ?? '',
    userEmail: nonEmptyText(data.userEmail) ?? email,
    userName: nonEmptyText(data.userName) ?? email.split('@', 1)[0] ?? '',
    apiToken: token,
    agentId,
    tenantId: nonEmptyText(data.tenantId) ?? '',
    screenshotInterval: (settings.screenshotIntervalSeconds ?? DEFAULT_SCREENSHOT_INTERVAL) as number,
    activitySyncInterval: (settings.activitySyncIntervalSeconds ?? DEFAULT_ACTIVITY_SYNC_INTERVAL) as number,
    heartbeatInterval: (settings.heartbeatIntervalSeconds ?? DEFAULT_HEARTBEAT_INTERVAL) as number,
    idleThreshold: (settings.idleThresholdSeconds ?? DEFAULT_IDLE_THRESHOLD) as number,
    blurScreenshots: (settings.blurScreenshots ?? false) as boolean,
    screenshotsEnabled: settings.screenshotsEnabled !== false,
  }
  const breakSchedule = Array.isArray(data.breakSchedule) ? (data.breakSchedule as BreakScheduleEntry[]) : null
  return { config, breakSchedule }
}

export function buildHeartbeatRequest(session: Pick<StoredSession, 'agentId'>): HeartbeatRequest {
  return { agentId: session.agentId, status: 'online' }
}

/** The status that a batch reports for the page's state at this moment. */
export function syncStatusOf(state: { isPaused: boolean; isTracking: boolean; isIdle: boolean }): SyncStatus {
  if (state.isPaused) return 'break'
  if (state.isTracking) return state.isIdle ? 'idle' : 'online'
  return 'offline'
}

export function hasAnomaly(report: AnomalyReport | null | undefined): report is AnomalyReport {
  return !!report && (report.repetitive_input || report.no_app_switch || report.mouse_no_clicks)
}

/**
 * One uploaded event from one queued record. The input figures and the
 * anomaly report are the upload tick's, the same for every event of a batch.
 * Cuts count UTF-16 code units, as the server does; a cut inside a surrogate
 * pair leaves a lone half, which JSON.stringify writes as a \u escape.
 */
export function buildSyncEvent(
  event: ActivityEvent,
  totals: InputTotals | null,
  anomaly: AnomalyReport | null,
): SyncEvent {
  const out = { type: event.event_type === '' ? 'active' : event.event_type } as SyncEvent
  if (event.app_name) out.appName = event.app_name
  if (event.window_title) out.windowTitle = event.window_title.slice(0, MAX_WINDOW_TITLE)
  if (event.url) out.url = event.url.slice(0, MAX_URL)
  out.durationSeconds = event.duration_seconds ?? 0
  out.startedAt = event.timestamp
  out.keyboardEvents = totals ? totals.keyboardEvents : 0
  out.mouseEvents = totals ? totals.mouseClicks + totals.mouseMovements : 0
  if (event.metadata != null) out.metadata = event.metadata
  else if (hasAnomaly(anomaly)) out.metadata = { anomaly }
  return out
}

export function buildSyncBatch(
  agentId: string,
  status: SyncStatus,
  events: readonly ActivityEvent[],
  totals: InputTotals | null,
  anomaly: AnomalyReport | null,
  now: Date = new Date(),
): SyncBatch {
  return {
    agentId,
    status,
    events: events.map((e) => buildSyncEvent(e, totals, anomaly)),
    batchTimestamp: now.toISOString(),
  }
}

export function buildScreenshotUpload(
  config: Pick<AgentConfig, 'agentId' | 'blurScreenshots'>,
  imageBase64: string,
  window: { currentTitle: string; currentApp: string; currentUrl: string },
  capturedAt: Date,
): ScreenshotUpload {
  const upload = {
    agentId: config.agentId,
    imageBase64,
    windowTitle: window.currentTitle,
    appName: window.currentApp,
  } as ScreenshotUpload
  if (window.currentUrl !== '') upload.url = window.currentUrl
  upload.capturedAt = capturedAt.toISOString()
  upload.blurred = config.blurScreenshots
  return upload
}

/** Address of the release check for this machine; a failed device query is null. */
export function releaseQueryUrl(base: string, device: DeviceInfo | null): string {
  const os = device?.os === 'macos' ? 'macos' : device?.os === 'linux' ? 'linux' : 'windows'
  const arch = device?.arch ?? 'x86_64'
  const query = new URLSearchParams([
    ['os', os],
    ['arch', arch],
    ['current', AGENT_VERSION],
  ])
  return `${trimBase(base)}${API_PATHS.release}?${query.toString()}`
}

/** The `ReleaseInfo` of a successful release answer, or null when it has none. */
export function releaseInfoOf(body: unknown): ReleaseInfo | null {
  return isRecord(body) && isRecord(body.data) ? (body.data as unknown as ReleaseInfo) : null
}
