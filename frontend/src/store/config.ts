// The signed-in agent as the page holds it, and what of it may be stored.

export interface AgentConfig {
  serverUrl: string
  tenantSlug: string
  userEmail: string
  userName: string
  /** Held in memory only; the store file never sees it. */
  apiToken: string
  agentId: string
  tenantId: string
  screenshotInterval: number
  activitySyncInterval: number
  heartbeatInterval: number
  idleThreshold: number
  blurScreenshots: boolean
  screenshotsEnabled: boolean
}

/** The value of the store-file key `session`: the configuration without its token. */
export type StoredSession = Omit<AgentConfig, 'apiToken'>

/** The value of the store-file key `lastLogin`. */
export interface LastLogin {
  email: string
  serverUrl: string
}

export const TOKEN_STORAGE_WARNING =
  'Secure credential storage is unavailable on this computer, so your sign-in is kept for this session only. You will need to sign in again after the agent restarts.'

/** A copy of the configuration without `apiToken`, the other members in their order. */
export function stripToken(config: AgentConfig): StoredSession {
  const { apiToken: _token, ...rest } = config
  void _token
  return rest
}
