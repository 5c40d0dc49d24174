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
import { useAgentStore } from '../../store/agentStore'

/**
 * The scrolling middle of the screen. It holds no control, so it takes the
 * keyboard focus itself: otherwise a keyboard could not scroll it.
 */
export function ActivityPanels() {
  const isTracking = useAgentStore((s) => s.isTracking)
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
  const currentApp = useAgentStore((s) => s.currentApp)
  const currentTitle = useAgentStore((s) => s.currentTitle)
  const currentUrl = useAgentStore((s) => s.currentUrl)
  const isIdle = useAgentStore((s) => s.isIdle)
  const isPaused = useAgentStore((s) => s.isPaused)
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
  const s = useAgentStore()
  const sites = foldSites(s.todayUrls)
  const total = s.activeDuration + s.idleDuration
  const share = activeShare(s.activeDuration, s.idleDuration)
  const screenshotsOn = s.config?.screenshotsEnabled !== false
  const countdown = screenshotCountdown({
    isTracking: s.isTracking,
    isPaused: s.isPaused,
    screenshotsOn,
    interval: s.config?.screenshotInterval ?? DEFAULT_SCREENSHOT_INTERVAL,
    lastScreenshotAt: s.lastScreenshotAt,
    sessionStartedAt: s.sessionStartedAt,
    nowMs: Date.now(),
  })
  return (
    <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
      <StatTile label="Apps used" value={s.todayApps.size} icon={LayoutGrid} />
      <StatTile label="Websites" value={sites.length} icon={Globe} />
      <StatTile
        label={screenshotsOn ? 'Screenshots' : 'Screenshots off'}
        value={s.screenshotsTaken}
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
  const todayApps = useAgentStore((s) => s.todayApps)
  const todayUrls = useAgentStore((s) => s.todayUrls)
  const apps = topEntries(entriesOf(todayApps))
  const sites = topEntries(foldSites(todayUrls))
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
  const sessionStartedAt = useAgentStore((s) => s.sessionStartedAt)
  const activeDuration = useAgentStore((s) => s.activeDuration)
  const idleDuration = useAgentStore((s) => s.idleDuration)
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
  const isConnected = useAgentStore((s) => s.isConnected)
  const isTracking = useAgentStore((s) => s.isTracking)
  const pendingActivities = useAgentStore((s) => s.pendingActivities)
  const lastSyncAt = useAgentStore((s) => s.lastSyncAt)
  const activitySyncInterval = useAgentStore((s) => s.config?.activitySyncInterval)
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
