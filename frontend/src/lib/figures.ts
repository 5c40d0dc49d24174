// The figures that the tracking screen derives from the store at every
// render: clocks, shares, top lists, sites, the screenshot countdown and the
// upload period. Pure functions, so they test without a page.

/** Seconds per key, in the order the keys were first added. */
export type SecondsByName = ReadonlyMap<string, number>

export interface NamedSeconds {
  name: string
  seconds: number
}

/**
 * round(numerator ÷ denominator) with halves rounded up, in integer steps:
 * `Math.round(a / b * 100)` can land a hair below .5 after the division.
 */
export function roundRatio(numerator: number, denominator: number): number {
  return Math.floor((2 * numerator + denominator) / (2 * denominator))
}

const two = (n: number) => String(n).padStart(2, '0')

function splitSeconds(total: number) {
  const s = Math.max(0, Math.floor(total))
  return { hours: Math.floor(s / 3600), minutes: Math.floor((s % 3600) / 60), seconds: s % 60 }
}

/** HH:MM:SS; the hours grow past two digits when they need to. */
export function formatClock(totalSeconds: number): string {
  const { hours, minutes, seconds } = splitSeconds(totalSeconds)
  return `${two(hours)}:${two(minutes)}:${two(seconds)}`
}

/** "1h 5m", "5m" or "45s". */
export function formatShort(totalSeconds: number): string {
  const { hours, minutes, seconds } = splitSeconds(totalSeconds)
  if (hours > 0) return `${hours}h ${minutes}m`
  if (minutes > 0) return `${minutes}m`
  return `${seconds}s`
}

/** Active seconds as a whole percentage of the session, 0 for an empty session. */
export function activeShare(activeSeconds: number, idleSeconds: number): number {
  const total = activeSeconds + idleSeconds
  if (total <= 0) return 0
  return roundRatio(activeSeconds * 100, total)
}

/** Largest first; equal values keep their order (the sort is stable). */
export function topEntries(rows: NamedSeconds[], limit = 5): NamedSeconds[] {
  return [...rows].sort((a, b) => b.seconds - a.seconds).slice(0, limit)
}

export function entriesOf(map: SecondsByName): NamedSeconds[] {
  return [...map].map(([name, seconds]) => ({ name, seconds }))
}

const HAS_SCHEME = /^[a-z]+:\/\//i

/**
 * The site of an address or a bare host: the lower-case host name without
 * port and without one leading "www.", or null when there is none.
 */
export function siteHost(text: string | null | undefined): string | null {
  if (typeof text !== 'string' || text === '') return null
  let host: string
  try {
    host = new URL(HAS_SCHEME.test(text) ? text : `https://${text}`).hostname
  } catch {
    return null
  }
  if (host.startsWith('www.')) host = host.slice(4)
  return host === '' ? null : host
}

/** Seconds per site, sites in order of first appearance; addresses without a site are left out. */
export function foldSites(urls: SecondsByName): NamedSeconds[] {
  const bySite = new Map<string, number>()
  for (const { name, seconds } of entriesOf(urls)) {
    const site = siteHost(name)
    if (site === null) continue
    bySite.set(site, (bySite.get(site) ?? 0) + seconds)
  }
  return [...bySite].map(([name, seconds]) => ({ name, seconds }))
}

export interface CountdownInput {
  isTracking: boolean
  isPaused: boolean
  screenshotsOn: boolean
  /** Seconds between screenshots. */
  interval: number
  lastScreenshotAt: string | null
  sessionStartedAt: string | null
  nowMs: number
}

/** Seconds until the next screenshot is due, or null when none is expected. */
export function screenshotCountdown(input: CountdownInput): number | null {
  if (!input.isTracking || input.isPaused || !input.screenshotsOn) return null
  const base = input.lastScreenshotAt ?? input.sessionStartedAt
  if (base === null) return null
  const baseMs = Date.parse(base)
  if (Number.isNaN(baseMs)) return null
  return Math.max(0, Math.round((baseMs + input.interval * 1000 - input.nowMs) / 1000))
}

/** m:ss */
export function formatCountdown(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${two(seconds % 60)}`
}

/** The activity-sync period in whole minutes, at least 1, as "N min". */
export function uploadsEvery(activitySyncSeconds: number | null | undefined): string {
  const seconds = activitySyncSeconds ?? 60
  const minutes = roundRatio(seconds, 60)
  return `${minutes > 0 ? minutes : 1} min`
}

/** Local time of day with two-digit hour and minute on a 12-hour clock. */
export function formatStartedAt(iso: string | null): string {
  if (iso === null) return '—'
  const date = new Date(iso)
  if (Number.isNaN(date.getTime())) return '—'
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hour12: true })
}

/** Local time of day with hour, minute and second in the locale's own clock. */
export function formatSyncedAt(iso: string | null): string {
  if (iso === null) return '—'
  const date = new Date(iso)
  if (Number.isNaN(date.getTime())) return '—'
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })
}
