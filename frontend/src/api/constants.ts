/** The hosted service, used wherever no signed-in server address exists. */
export const DEFAULT_SERVER_URL = 'https://app.brenzotrak.com'

/** The agent's version, equal to the application version: the package manifest's, put in by the build. */
export const AGENT_VERSION: string = __AGENT_VERSION__

/**
 * Limit of the upload and screenshot calls, and of the logout, release and
 * theme calls, for the whole answer: head and body. A server that never
 * finishes an answer would otherwise hold one of the few connections the web
 * view keeps to it, and with enough of them every later call waits.
 */
export const DEFAULT_REQUEST_TIMEOUT_MS = 30000
/** Limit of the start-up heartbeat, head and body. */
export const HEARTBEAT_TIMEOUT_MS = 10000
/** Limit of the final "offline" batch sent when the upload loops stop, head and body. */
export const FINAL_BATCH_TIMEOUT_MS = 5000
/** Limit of a whole sign-in attempt, device query and body included. */
export const SIGN_IN_TIMEOUT_MS = 20000

export const API_PATHS = {
  register: '/api/v1/agent/register',
  heartbeat: '/api/v1/agent/heartbeat',
  sync: '/api/v1/agent/sync',
  screenshot: '/api/v1/agent/screenshot',
  logout: '/api/v1/agent/logout',
  release: '/api/v1/agent/release',
  theme: '/api/v1/mobile/theme',
} as const
