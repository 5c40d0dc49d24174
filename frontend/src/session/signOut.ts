// The user's Sign out.
import { setNativeTracking } from '../bridge/commands'
import { deleteStoreKey } from '../bridge/storeFile'
import { useAgentStore } from '../store/agentStore'

/**
 * Signs the agent out. Tracking is switched off first: the tracking view
 * then stops the upload loops, whose final "offline" batch is built while the
 * configuration still exists. The waits below keep `logout`, which clears
 * the configuration, behind that.
 */
export async function signOut(): Promise<void> {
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
