// Brings a signed-in session back at start-up: the token from the OS
// keychain, the rest from the store file's `session`, and the server asked
// whether the session still stands before the tracking view opens.
import { postHeartbeat } from '../api/calls'
import { isAccountStateCode } from '../api/errors'
import { discardBody, isSuccess, readErrorCode } from '../api/http'
import { clearAgentToken, loadAgentToken } from '../bridge/commands'
import { deleteStoreKey, loadStoreFile } from '../bridge/storeFile'
import { isRecord } from '../lib/json'
import { useAgentStore } from '../store/agentStore'
import type { AgentConfig, StoredSession } from '../store/config'
import { readQueueOwnerAtStart } from '../sync/queueOwner'

export const RESTORE_SESSION_ENDED = 'Your session has ended. Please sign in again.'
export const RESTORE_ACCOUNT_INACTIVE = 'Your account or workspace is no longer active. Please contact your administrator.'
export const RESTORE_KEYCHAIN_UNAVAILABLE =
  'Secure credential storage is unavailable on this computer, so your previous sign-in could not be restored. Please sign in again.'

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

/** The configuration of a restored session: the stored members, the keychain's token. */
function restoredConfig(session: Record<string, unknown>, token: string): AgentConfig {
  // An `apiToken` member left in the file by an earlier version is never used.
  const { apiToken: _stale, ...members } = session
  void _stale
  return { ...(members as unknown as StoredSession), apiToken: token }
}

/**
 * Runs the restore to its end. Never rejects: a failure of any step ends the
 * restore there, without a message, and the sign-in view opens.
 */
export async function restoreSession(): Promise<void> {
  try {
    // First, before a sign-in can write a session of its own: whose records
    // the activity queue holds.
    await readQueueOwnerAtStart()
  } catch {
    // Then the first claim reads the owner itself.
  }
  try {
    await restore()
  } catch {
    // The keychain, the store file or a step of a rejection failed; the
    // stored session (if any) stays for the next start.
  }
}

async function restore(): Promise<void> {
  const loaded = await loadAgentToken()
  if (loaded.warning) console.error('[auth] OS keychain unavailable:', loaded.warning)
  const store = await loadStoreFile()
  const stored = await store.get<unknown>('session')
  const session = isRecord(stored) && nonEmptyText(stored.serverUrl) ? stored : null
  const token = nonEmptyText(loaded.token) ? loaded.token : null

  if (session && token) {
    await askServer(session, token)
  } else if (session && loaded.warning) {
    useAgentStore.setState({ signedOutReason: RESTORE_KEYCHAIN_UNAVAILABLE })
  } else if (token) {
    // A token without a session it belongs to is of no use to anyone.
    await clearAgentToken().catch(() => {})
  }
}

async function askServer(session: Record<string, unknown>, token: string): Promise<void> {
  let res: Response | null = null
  try {
    res = await postHeartbeat(session as unknown as StoredSession, token)
  } catch {
    // No answer within the limit: restored, but shown offline.
  }
  // A 401 needs no code; only a 403 is told apart by it. The heartbeat's
  // limit covers its body too: a body that never ends reads as no code.
  const code = res && res.status === 403 ? await readErrorCode(res) : null
  if (res && res.status !== 403) discardBody(res)

  if (res && (res.status === 401 || (res.status === 403 && isAccountStateCode(code)))) {
    // Rejected. No logout call: the server has already let the session go.
    await deleteStoreKey('session')
    await clearAgentToken().catch(() => {})
    useAgentStore.setState({
      signedOutReason: res.status === 401 ? RESTORE_SESSION_ENDED : RESTORE_ACCOUNT_INACTIVE,
    })
    return
  }
  const store = useAgentStore.getState()
  store.setConfig(restoredConfig(session, token))
  if (!res || !isSuccess(res)) store.setConnected(false)
}
