import { useMemo } from 'react'
import { Camera, ChartColumn, Globe, LayoutGrid, Monitor } from 'lucide-react'
import { StatTile } from '../../components/StatTile'
import { SummaryRow } from '../../components/SummaryRow'
import { TopList } from '../../components/TopList'
import {
  activeShare,
  entriesOf,
  foldSites,
  formatClock,
  formatCountdown,
  formatShort,
  formatStartedAt,
  formatSyncedAt,
  screenshotCountdown,
  siteHost,
  topEntries,
  uploadsEvery,
} from '../../lib/figures'
import { DEFAULT_SCREENSHOT_INTERVAL } from '../../api/records'
import { useShownStore } from '../../store/shownStore'

/**
 * The scrolling middle of the screen. It holds no control, so it takes the
 * keyboard focus itself: otherwise a keyboard could not scroll it.
 */
export function ActivityPanels() {
  const isTracking = useShownStore((s) => s.isTracking)
  return (
    <div tabIndex={0} className="-mx-3 flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-3 pb-1">
      {isTracking && <CurrentWindowCard />}
      <StatTiles />
      <TopLists />
      <SummaryCard />
      <SyncCard />
    </div>
  )
}

export function CurrentWindowCard() {
  const currentApp = useShownStore((s) => s.currentApp)
  const currentTitle = useShownStore((s) => s.currentTitle)
  const currentUrl = useShownStore((s) => s.currentUrl)
  const isIdle = useShownStore((s) => s.isIdle)
  const isPaused = useShownStore((s) => s.isPaused)
  const site = siteHost(currentUrl)
  const badge = isIdle ? 'IDLE' : isPaused ? 'PAUSED' : null
  return (
    <section aria-labelledby="current-window-heading" className="flex items-start gap-3 rounded-lg border bg-card p-3">
      <Monitor className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" aria-hidden={true} />
      <div className="min-w-0 flex-1">
        <h2 id="current-window-heading" className="sr-only">
          Current window
        </h2>
        <div className="truncate text-sm font-semibold">{currentApp || '—'}</div>
        <div className="truncate text-xs text-muted-foreground">{currentTitle || 'No active window'}</div>
        {site !== null && (
          <div className="mt-0.5 flex items-center gap-1 truncate text-2xs text-info">
            <Globe className="h-3 w-3 shrink-0" aria-hidden={true} />
            {site}
          </div>
        )}
      </div>
      {badge && (
        <span className="shrink-0 rounded bg-warning-soft px-1.5 py-0.5 text-2xs font-bold text-warning">{badge}</span>
      )}
    </section>
  )
}

export function StatTiles() {
  const appCount = useShownStore((s) => s.todayApps.size)
  const todayUrls = useShownStore((s) => s.todayUrls)
  const screenshotsTaken = useShownStore((s) => s.screenshotsTaken)
  const activeDuration = useShownStore((s) => s.activeDuration)
  const idleDuration = useShownStore((s) => s.idleDuration)
  const isTracking = useShownStore((s) => s.isTracking)
  const isPaused = useShownStore((s) => s.isPaused)
  const screenshotsOn = useShownStore((s) => s.config?.screenshotsEnabled !== false)
  const interval = useShownStore((s) => s.config?.screenshotInterval ?? DEFAULT_SCREENSHOT_INTERVAL)
  const lastScreenshotAt = useShownStore((s) => s.lastScreenshotAt)
  const sessionStartedAt = useShownStore((s) => s.sessionStartedAt)
  const siteCount = useMemo(() => foldSites(todayUrls).length, [todayUrls])
  const total = activeDuration + idleDuration
  const share = activeShare(activeDuration, idleDuration)
  // Read at every render; while the countdown runs so does the counter, which
  // renders the tiles once a second.
  const countdown = screenshotCountdown({
    isTracking,
    isPaused,
    screenshotsOn,
    interval,
    lastScreenshotAt,
    sessionStartedAt,
    nowMs: Date.now(),
  })
  return (
    <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
      <StatTile label="Apps used" value={appCount} icon={LayoutGrid} />
      <StatTile label="Websites" value={siteCount} icon={Globe} />
      <StatTile
        label={screenshotsOn ? 'Screenshots' : 'Screenshots off'}
        value={screenshotsTaken}
        icon={Camera}
        hint={countdown !== null ? `next in ${formatCountdown(countdown)}` : undefined}
      />
      <StatTile
        label="Active"
        value={`${share}%`}
        icon={ChartColumn}
        accent
        hint={total > 0 ? `of ${formatShort(total)}` : undefined}
      />
    </div>
  )
}

export function TopLists() {
  const todayApps = useShownStore((s) => s.todayApps)
  const todayUrls = useShownStore((s) => s.todayUrls)
  const apps = useMemo(() => topEntries(entriesOf(todayApps)), [todayApps])
  const sites = useMemo(() => topEntries(foldSites(todayUrls)), [todayUrls])
  if (apps.length === 0 && sites.length === 0) return null
  return (
    <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
      <TopList title="Top apps today" icon={LayoutGrid} rows={apps} format={formatShort} emptyText="No apps yet" />
      <TopList
        title="Top websites today"
        icon={Globe}
        rows={sites}
        format={formatShort}
        emptyText="Websites from your browser appear here"
      />
    </div>
  )
}

export function SummaryCard() {
  const sessionStartedAt = useShownStore((s) => s.sessionStartedAt)
  const activeDuration = useShownStore((s) => s.activeDuration)
  const idleDuration = useShownStore((s) => s.idleDuration)
  return (
    <section aria-labelledby="summary-heading" className="rounded-lg border bg-card p-3">
      <h2 id="summary-heading" className="mb-1 text-xs font-semibold">
        Today's Summary
      </h2>
      <dl>
        <SummaryRow label="Session started" value={formatStartedAt(sessionStartedAt)} />
        <SummaryRow label="Active time" value={formatClock(activeDuration)} highlight="green" />
        <SummaryRow label="Idle time" value={formatClock(idleDuration)} highlight="amber" />
        <SummaryRow label="Total time" value={formatClock(activeDuration + idleDuration)} bold />
      </dl>
    </section>
  )
}

export function SyncCard() {
  const isConnected = useShownStore((s) => s.isConnected)
  const isTracking = useShownStore((s) => s.isTracking)
  const pendingActivities = useShownStore((s) => s.pendingActivities)
  const lastSyncAt = useShownStore((s) => s.lastSyncAt)
  const activitySyncInterval = useShownStore((s) => s.config?.activitySyncInterval)
  return (
    <section aria-labelledby="sync-heading" className="rounded-lg border bg-card p-3">
      <h2 id="sync-heading" className="mb-1 text-xs font-semibold">
        Sync Status
      </h2>
      <dl>
        <SummaryRow label="Connection" value={isConnected ? 'Online' : 'Offline'} highlight={isConnected ? 'green' : 'amber'} />
        <SummaryRow label="Pending events" value={String(pendingActivities)} />
        <SummaryRow label="Last sync" value={formatSyncedAt(lastSyncAt)} />
        <SummaryRow label="Uploads every" value={uploadsEvery(activitySyncInterval)} />
      </dl>
      {isTracking && !isConnected && (
        <p role="status" className="mt-2 rounded-md bg-warning-soft p-2 text-2xs text-warning">
          Can't reach the server. Activity is saved on this computer and uploads automatically when the connection returns.
        </p>
      )}
    </section>
  )
}
