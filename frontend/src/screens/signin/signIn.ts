// One sign-in attempt against the organisation's server, from the device
// query to the saved session. The screen owns what the user sees; this module
// owns the request, the refusal rules and the steps of a successful sign-in.
import { postRegister } from '../../api/calls'
import { SIGN_IN_TIMEOUT_MS } from '../../api/constants'
import { ERROR_CODES } from '../../api/errors'
import { isSuccess, untilAborted } from '../../api/http'
import {
  acceptSignIn,
  buildRegisterRequest,
  type RegisterCredentials,
  type WorkspaceOption,
} from '../../api/records'
import { getDeviceInfo, saveAgentToken } from '../../bridge/commands'
import { writeStoreKey } from '../../bridge/storeFile'
import { isRecord } from '../../lib/json'
import { useAgentStore } from '../../store/agentStore'
import { stripToken, TOKEN_STORAGE_WARNING, type AgentConfig, type LastLogin } from '../../store/config'
import { detectOs } from './detectOs'

/** The example company server shown as the server field's placeholder and in the invalid-address message. */
export const EXAMPLE_SERVER_URL = 'https://tracking.company.com'
export const EXAMPLE_EMAIL = 'you@company.com'

export const INVALID_ADDRESS_MESSAGE = `Enter a valid server address, e.g. ${EXAMPLE_SERVER_URL}`
export const EXPIRED_MESSAGE = 'Your sign-in has expired. Please sign in again.'
export const DEFAULT_REFUSAL_MESSAGE = 'Invalid email or password'
export const UNEXPECTED_RESPONSE_MESSAGE =
  'The server sent an unexpected response. Check the server address and try again.'

export function timedOutMessage(address: string): string {
  return `The server at ${address} did not respond in time. Check your connection and try again.`
}

export function unreachableMessage(address: string): string {
  return `Cannot reach ${address}. Check your internet connection and the server address.`
}

export interface SignInAttempt {
  /** The normalised server address. */
  address: string
  /** The e-mail address as typed. */
  email: string
  password: string
  slug?: string
  pair?: { mfaToken: string; mfaCode: string }
}

export type SignInResult =
  | { kind: 'workspaceChoice'; workspaces: WorkspaceOption[] }
  | { kind: 'twoFactor'; mfaToken: string }
  | { kind: 'expired' }
  | { kind: 'refused'; message: string }
  /** No answer: the screen also opens the server field. */
  | { kind: 'unreachable'; message: string }
  | { kind: 'signedIn'; config: AgentConfig; warning: string | null }

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

/** What a refusal means, by the first rule that holds. */
export function refusalOf(status: number, body: unknown): SignInResult {
  const record = isRecord(body) ? body : {}
  const error = record.error
  const code = isRecord(error) ? error.code : undefined
  if (status === 409 && code === ERROR_CODES.WORKSPACE_CHOICE && Array.isArray(record.workspaces)) {
    return { kind: 'workspaceChoice', workspaces: record.workspaces as WorkspaceOption[] }
  }
  if (status === 401 && code === ERROR_CODES.MFA_REQUIRED && typeof record.mfaToken === 'string') {
    return { kind: 'twoFactor', mfaToken: record.mfaToken }
  }
  if (code === ERROR_CODES.MFA_EXPIRED) return { kind: 'expired' }
  // An empty text would leave the user with a failed sign-in and no message,
  // so it counts as no text.
  const message =
    nonEmptyText(error) ??
    (isRecord(error) ? nonEmptyText(error.message) : null) ??
    nonEmptyText(record.message) ??
    DEFAULT_REFUSAL_MESSAGE
  return { kind: 'refused', message }
}

async function readJson(res: Response, signal: AbortSignal, fallback: unknown): Promise<unknown> {
  try {
    return await untilAborted(res.json() as Promise<unknown>, signal)
  } catch (e) {
    // Running out of time while reading is a time-out, not a bad body.
    if (signal.aborted) throw e
    return fallback
  }
}

/** Stores the token in the OS keychain; the warning the tracking screen shows, or null. */
async function storeToken(token: string): Promise<string | null> {
  try {
    const saved = await saveAgentToken(token)
    if (saved.persisted === false) {
      console.error('[auth] OS keychain unavailable, session-only sign-in:', saved.warning)
      return TOKEN_STORAGE_WARNING
    }
    return null
  } catch (e) {
    console.error('[auth] Could not store the agent token:', e)
    return TOKEN_STORAGE_WARNING
  }
}

/**
 * Runs one attempt. The 20-second limit starts here, before the device
 * query, and covers the query, the request and the reading of the answer.
 */
export async function requestSignIn(attempt: SignInAttempt): Promise<SignInResult> {
  const { address } = attempt
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), SIGN_IN_TIMEOUT_MS)
  const signal = controller.signal
  try {
    let device: { hostname: string; os: string }
    try {
      device = await untilAborted(getDeviceInfo(), signal)
    } catch (e) {
      if (signal.aborted) throw e
      device = { hostname: 'desktop-agent', os: detectOs() }
    }

    const credentials: RegisterCredentials = attempt.pair
      ? { mfaToken: attempt.pair.mfaToken, mfaCode: attempt.pair.mfaCode }
      : attempt.slug !== undefined
        ? { email: attempt.email, password: attempt.password, tenantSlug: attempt.slug }
        : { email: attempt.email, password: attempt.password }
    const res = await postRegister(address, buildRegisterRequest(credentials, device), signal)

    if (!isSuccess(res)) return refusalOf(res.status, await readJson(res, signal, {}))

    const accepted = acceptSignIn(await readJson(res, signal, null), address, attempt.email)
    if (!accepted) return { kind: 'refused', message: UNEXPECTED_RESPONSE_MESSAGE }

    const lastLogin: LastLogin = { email: attempt.email.trim(), serverUrl: address }
    await writeStoreKey('lastLogin', lastLogin).catch(() => {})
    if (accepted.breakSchedule) useAgentStore.getState().setBreakSchedule(accepted.breakSchedule)
    const { config } = accepted
    const warning = await storeToken(config.apiToken)
    // The token itself never goes into the store file.
    await writeStoreKey('session', stripToken(config)).catch(() => {})
    return { kind: 'signedIn', config, warning }
  } catch {
    return { kind: 'unreachable', message: signal.aborted ? timedOutMessage(address) : unreachableMessage(address) }
  } finally {
    clearTimeout(timer)
  }
}
