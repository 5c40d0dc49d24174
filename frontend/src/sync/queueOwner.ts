// Whose records the native activity queue holds.
//
// The queue is on disk: it outlives a sign-out and a restart, and the next
// account to sign in, perhaps on another server, would upload whatever is
// left in it. So the page notes in the store file the account that the
// queued records belong to (server address, workspace and e-mail address:
// the same person in the same workspace of the same server), and every piece
// of work that empties the queue for an upload first claims it for its own
// account. A claim by another account drops the records first, those queued
// and those still out in an upload's batch; a session that the server ended
// leaves them, and the owner, for the same account's next sign-in.
//
// The claims, the upload ticks and the final batch of a sign-out take turns
// (`withOwnQueue`), so no claim can drop records between an upload's drain
// and the re-queueing of its failed batch.
//
// A claim only takes the queue once a drain has emptied it: a drain that
// could not read the queue file fails, and the claim fails with it, leaving
// the records and their owner as they were, so that the owner's next
// sign-in still finds them its own. Samples of the signed-in account wait
// for their claim (`whenOwnQueue`) rather than land among records that the
// claim is yet to drop; at most as many wait as the queue holds.
import { drainActivitiesWithBatchesOut } from '../bridge/commands'
import { loadStoreFile } from '../bridge/storeFile'
import { isRecord } from '../lib/json'

export const QUEUE_OWNER_KEY = 'queueOwner'

/** Samples that wait for their claim at most: as many as the native queue holds. */
export const MAX_WAITING_SAMPLES = 20_000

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

/**
 * Whose records the queue holds, as last read or set; undefined until the
 * store file was read on this page, null when nobody's. It changes only once
 * a drain has emptied the queue.
 */
let owner: QueueOwner | null | undefined
/** Another account whose claim has yet to empty the queue: until it has, the owner's samples are refused. */
let claimant: Account | null = null
/** `owner` is what the store file holds. */
let persisted = false
let turn: Promise<unknown> = Promise.resolve()
/** Turns taken and not yet ended. */
let turnsPending = 0
/** The account of the page's session: the last one that `claimQueue` was asked for. */
let current: Account | null = null
/** Samples waiting until the queue is their account's own, oldest first. */
const waiting: Array<{ account: Account; resolve: (own: boolean) => void }> = []
/** Waiting samples dropped for the limit since the last warning. */
let droppedWaiting = 0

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
    persisted = owner !== null
    return
  }
  owner = impliedOwner(await file.get<unknown>('session'), await file.get<unknown>('lastLogin'))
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

/** Makes the queue `account`'s; throws when it may still hold records of another. */
async function claim(account: Account): Promise<boolean> {
  if (owner === undefined) {
    const file = await loadStoreFile()
    owner = ownerOfValue(await file.get<unknown>(QUEUE_OWNER_KEY))
    persisted = owner !== null
  }
  if (owner !== null && sameAccount(owner, account)) {
    // The owner is back: its records are still its own, whatever another
    // account's claim that never emptied the queue had meant to do.
    claimant = null
  } else {
    // From here on samples of the former owner are refused (`whenOwnQueue`),
    // but the owner changes only once the drain has emptied the queue: a
    // drain the file refuses throws, and the records stay the owner's. The
    // batches the former owner still has out go with its queued records (an
    // upload of a page that is gone, or whose report failed): kept, they would
    // come back into the queue at the next start, which is then this account's.
    claimant = account
    const dropped = await drainActivitiesWithBatchesOut()
    owner = account
    claimant = null
    persisted = false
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

/** The queue is `account`'s and holds no other account's records, and no other account is claiming it. */
function ownedBy(account: Account): boolean {
  return (
    owner !== undefined &&
    owner !== null &&
    sameAccount(owner, account) &&
    (claimant === null || sameAccount(claimant, account))
  )
}

/**
 * Lets waiting samples go: into the queue once it is their account's own;
 * nowhere once it has become another's and no claim of theirs is to come.
 */
function settleWaiters(): void {
  const going: Array<{ resolve: (own: boolean) => void; own: boolean }> = []
  let kept = 0
  for (const w of waiting) {
    const own = ownedBy(w.account)
    if (own || !current || !sameAccount(current, w.account)) going.push({ resolve: w.resolve, own })
    else waiting[kept++] = w
  }
  waiting.length = kept
  if (kept === 0) droppedWaiting = 0
  // Oldest first, so that the samples reach the queue in the order they were taken.
  for (const { resolve, own } of going) resolve(own)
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
  const run = async () => {
    const claimed = await claim(account).catch(() => false)
    settleWaiters()
    return work(claimed)
  }
  turnsPending += 1
  const result = turn.then(run, run)
  turn = result.catch(() => {}).then(() => {
    turnsPending -= 1
  })
  return result
}

/** Claims the queue for the account of a new session, dropping another account's records. */
export function claimQueue(config: AccountFields): Promise<boolean> {
  current = accountOf(config)
  settleWaiters()
  return withOwnQueue(config, async (mayDrain) => mayDrain)
}

/** Runs `step` once the queue's users that have taken a turn so far are done. */
export function afterQueueWork<T>(step: () => Promise<T>): Promise<T> {
  return turn.then(step)
}

/**
 * Resolves true once `config`'s account may put a record into the queue: at
 * once while the queue is its own; after its claim while that is under way
 * or has yet to succeed (a sample waits rather than land among records the
 * claim drops, and starts the claim again when none is coming); false when
 * the queue has become another account's. A sample that ends after a
 * sign-out and another account's sign-in must not land in that account's
 * queue.
 */
export function whenOwnQueue(config: AccountFields): Promise<boolean> {
  const account = accountOf(config)
  if (ownedBy(account)) return Promise.resolve(true)
  // Not the session's account, and the queue no longer its own: nothing of it is to come.
  if (!current || !sameAccount(current, account)) return Promise.resolve(false)
  if (waiting.length >= MAX_WAITING_SAMPLES) {
    // As the native queue does at its limit: the oldest goes.
    waiting.shift()?.resolve(false)
    if (droppedWaiting++ === 0) console.warn('[sync] Too many samples wait for the activity queue; dropping the oldest')
  }
  const own = new Promise<boolean>((resolve) => waiting.push({ account, resolve }))
  if (turnsPending === 0) void claimQueue(config).catch(() => {})
  return own
}

/**
 * The way out's last chance for samples still waiting for their claim: one
 * more claim for the session's account, so that they reach the queue if the
 * queue file takes writes again. Resolves once the claim has had its turn.
 */
export async function claimForWaitingSamples(): Promise<void> {
  if (waiting.length === 0 || !current) return
  await claimQueue(current).catch(() => false)
}

/** Makes the queue `config`'s, claimed and clean, as after a sign-in (tests only). */
export function ownQueueForTests(config: AccountFields): void {
  owner = current = accountOf(config)
  claimant = null
  persisted = true
}

/** Forgets what this page knows of the owner (tests only). */
export function resetQueueOwnerForTests(): void {
  owner = undefined
  claimant = null
  persisted = false
  droppedWaiting = 0
  turn = Promise.resolve()
  turnsPending = 0
  current = null
  waiting.splice(0, waiting.length)
}
