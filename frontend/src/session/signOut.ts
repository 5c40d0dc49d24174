// The user's Sign out.
import { setNativeTracking } from '../bridge/commands'
import { deleteStoreKey } from '../bridge/storeFile'
import { useAgentStore } from '../store/agentStore'
import { signOutUploads } from '../sync/uploadLoops'

/**
 * Signs the agent out. The upload loops stop first with the final "offline"
 * batch, built from this session's configuration and carrying whatever is
 * still queued for it; the logout call that `logout` starts waits for that
 * batch, which needs the token the logout ends. Tracking is then switched
 * off, and the tracking view, finding the loops stopped, sends nothing more.
 */
export async function signOut(): Promise<void> {
  const config = useAgentStore.getState().config
  if (config) void signOutUploads(config)
  useAgentStore.getState().setTracking(false)
  try {
    await setNativeTracking(false)
  } catch {
    // The page is signed out in any case.
  }
  try {
    // Forgetting the last login is what makes a sign-out differ from a
    // session that the server ended: the next form starts empty.
    await deleteStoreKey('lastLogin')
  } catch {
    // As above.
  }
  useAgentStore.getState().logout()
}
