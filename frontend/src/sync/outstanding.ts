// Work of the page that holds something the agent must not lose when it ends: activity records
// on their way into the native queue, and logout calls on their way to the server. The way out
// (quit.ts) waits for it, each kind within a bound of its own.

export type OutstandingKind = 'records' | 'logout'

const pending: Record<OutstandingKind, Set<Promise<unknown>>> = { records: new Set(), logout: new Set() }

/** Notes `work` as outstanding until it settles; hands it back unchanged. */
export function outstanding<T>(kind: OutstandingKind, work: Promise<T>): Promise<T> {
  const set = pending[kind]
  set.add(work)
  const done = () => void set.delete(work)
  work.then(done, done)
  return work
}

/**
 * Resolves once every outstanding piece of `kind` has settled, work noted
 * meanwhile included, or once `limitMs` has passed, whichever comes first.
 * True when nothing was left.
 */
export function settled(kind: OutstandingKind, limitMs: number): Promise<boolean> {
  const set = pending[kind]
  return new Promise((resolve) => {
    let over = false
    const timer = setTimeout(() => {
      over = true
      resolve(false)
    }, limitMs)
    const next = (): void => {
      if (over) return
      if (set.size === 0) {
        clearTimeout(timer)
        resolve(true)
        return
      }
      void Promise.allSettled([...set]).then(next)
    }
    next()
  })
}

/** Forgets everything outstanding (tests only). */
export function resetOutstandingForTests(): void {
  pending.records.clear()
  pending.logout.clear()
}
