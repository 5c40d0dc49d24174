// Whose records the native activity queue holds.
//
// The queue is on disk: it outlives a sign-out and a restart, and the next
// account to sign in, perhaps on another server, would upload whatever is
// left in it. So the page notes in the store file the account that the
// queued records belong to (server address, workspace and e-mail address:
// the same person in the same workspace of the same server), and every piece
// of work that empties the queue for an upload first claims it for its own
// account. A claim by another account drops the records first; a session
// that the server ended leaves them, and the owner, for the same account's
// next sign-in.
//
// The claims, the upload ticks and the final batch of a sign-out take turns
// (`withOwnQueue`), so no claim can drop records between an upload's drain
// and the re-queueing of its failed batch.
import { drainActivities } from '../bridge/commands'
import { loadStoreFile } from '../bridge/storeFile'
import { isRecord } from '../lib/json'

export const QUEUE_OWNER_KEY = 'queueOwner'

/** The value of the store-file key `queueOwner`. */
export interface QueueOwner {
  serverUrl: string
  /** Null when not known: noted from the last sign-in of an earlier version, which kept none. */
  tenantId: string | null
  userEmail: string
}

type Account = Pick<QueueOwner, 'serverUrl' | 'userEmail'> & { tenantId: string }

/** What of a configuration or a stored session names its account. */
export interface AccountFields {
  serverUrl?: unknown
  tenantId?: unknown
  userEmail?: unknown
}

/** The owner as last read or set; undefined until the store file was read on this page. */
let owner: QueueOwner | null | undefined
/** The queue has been cleared of every other account's records since `owner` was set. */
let clean = false
/** `owner` is what the store file holds. */
let persisted = false
let turn: Promise<unknown> = Promise.resolve()

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

export function accountOf(config: AccountFields): Account {
  return { serverUrl: text(config.serverUrl), tenantId: text(config.tenantId), userEmail: text(config.userEmail) }
}

/** E-mail addresses compare without regard to case, as the servers treat them. */
function sameAccount(a: QueueOwner, b: Account): boolean {
  return (
    a.serverUrl === b.serverUrl &&
    (a.tenantId === null || a.tenantId === b.tenantId) &&
    a.userEmail.toLowerCase() === b.userEmail.toLowerCase()
  )
}

function ownerOfValue(value: unknown): QueueOwner | null {
  if (!isRecord(value) || typeof value.serverUrl !== 'string' || typeof value.userEmail !== 'string') return null
  if (value.tenantId !== null && typeof value.tenantId !== 'string') return null
  return { serverUrl: value.serverUrl, tenantId: value.tenantId, userEmail: value.userEmail }
}

/**
 * The owner that an earlier version left unsaid: tracking runs only while
 * signed in, so its records were taken under the session it keeps, or, after
 * a session that the server ended, under its last sign-in.
 */
function impliedOwner(session: unknown, lastLogin: unknown): QueueOwner | null {
  if (isRecord(session) && text(session.serverUrl) !== '') return accountOf(session)
  if (isRecord(lastLogin) && text(lastLogin.serverUrl) !== '') {
    return { serverUrl: text(lastLogin.serverUrl), tenantId: null, userEmail: text(lastLogin.email) }
  }
  return null
}

/**
 * Reads the owner once at start-up, before any sign-in can write a session
 * of its own. A file without one gets the owner implied by what it holds.
 */
export async function readQueueOwnerAtStart(): Promise<void> {
  const file = await loadStoreFile()
  const stored = await file.get<unknown>(QUEUE_OWNER_KEY)
  if (stored !== undefined) {
    // A value of the wrong shape vouches for nobody: the records are dropped at the first claim.
    owner = ownerOfValue(stored)
    clean = persisted = owner !== null
    return
  }
  owner = impliedOwner(await file.get<unknown>('session'), await file.get<unknown>('lastLogin'))
  clean = owner !== null
  persisted = false
  if (owner) {
    await file.set(QUEUE_OWNER_KEY, owner)
    await file.save()
    persisted = true
  }
}

async function writeOwner(account: QueueOwner): Promise<void> {
  const file = await loadStoreFile()
  await file.set(QUEUE_OWNER_KEY, account)
  await file.save()
}

/** Makes the queue `account`'s; false when it may still hold records of another. */
async function claim(account: Account): Promise<boolean> {
  if (owner === undefined) {
    const file = await loadStoreFile()
    owner = ownerOfValue(await file.get<unknown>(QUEUE_OWNER_KEY))
    clean = persisted = owner !== null
  }
  if (owner === null || !sameAccount(owner, account)) {
    // From here on pushes for the former owner are refused (`mayQueueFor`).
    owner = account
    clean = persisted = false
  }
  if (!clean) {
    const dropped = await drainActivities()
    clean = true
    if (dropped.length > 0) console.warn('[sync] Discarded queued activity records of another account:', dropped.length)
  }
  if (!persisted || owner.tenantId === null) {
    owner = account
    try {
      await writeOwner(account)
      persisted = true
    } catch {
      // Tried again at the next claim; until then the page knows the owner.
    }
  }
  return true
}

/**
 * Runs `work` in turn with every other user of the queue, once the queue has
 * been claimed for `config`'s account. `work` is told whether it may drain
 * the queue: false when the claim failed, and the queue may still hold
 * another account's records.
 */
export function withOwnQueue<T>(
  config: AccountFields,
  work: (mayDrain: boolean) => Promise<T>,
): Promise<T> {
  const account = accountOf(config)
  const run = async () => work(await claim(account).catch(() => false))
  const result = turn.then(run, run)
  turn = result.catch(() => {})
  return result
}

/** Claims the queue for the account of a new session, dropping another account's records. */
export function claimQueue(config: AccountFields): Promise<boolean> {
  return withOwnQueue(config, async (mayDrain) => mayDrain)
}

/** Runs `step` once the queue's users that have taken a turn so far are done. */
export function afterQueueWork<T>(step: () => Promise<T>): Promise<T> {
  return turn.then(step)
}

/**
 * Whether a record of `config`'s account may go into the queue now: not once
 * another account has claimed it. A sample or a re-queued batch that ends
 * after a sign-out and another account's sign-in must not land in that
 * account's queue.
 */
export function mayQueueFor(config: AccountFields): boolean {
  return !owner || sameAccount(owner, accountOf(config))
}

/** Forgets what this page knows of the owner (tests only). */
export function resetQueueOwnerForTests(): void {
  owner = undefined
  clean = persisted = false
  turn = Promise.resolve()
}
