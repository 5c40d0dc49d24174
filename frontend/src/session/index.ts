export { restoreSession, RESTORE_ACCOUNT_INACTIVE, RESTORE_KEYCHAIN_UNAVAILABLE, RESTORE_SESSION_ENDED } from './restoreSession'
export { signOut } from './signOut'
