// Error codes that the server puts into unsuccessful answers.

export const ERROR_CODES = {
  USER_INACTIVE: 'USER_INACTIVE',
  TENANT_INACTIVE: 'TENANT_INACTIVE',
  MODULE_DISABLED: 'MODULE_DISABLED',
  MFA_REQUIRED: 'MFA_REQUIRED',
  MFA_EXPIRED: 'MFA_EXPIRED',
  WORKSPACE_CHOICE: 'WORKSPACE_CHOICE',
} as const

export type ErrorCode = (typeof ERROR_CODES)[keyof typeof ERROR_CODES]

/** Account-state codes and the message that ends a running session for each. */
export const ACCOUNT_STATE_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  USER_INACTIVE: 'Your account is no longer active. Tracking has stopped.',
  TENANT_INACTIVE: 'Your workspace is not active. Tracking has stopped.',
})

export function isAccountStateCode(code: string | null | undefined): code is string {
  return typeof code === 'string' && Object.hasOwn(ACCOUNT_STATE_MESSAGES, code)
}
