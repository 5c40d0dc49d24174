// The screen of a signed-in agent: the user's control panel and the owner of
// the sampling schedule (trackingController).
import { useCallback, useEffect, useState } from 'react'
import { AGENT_VERSION, DEFAULT_SERVER_URL } from '../../api/constants'
import { CloseWarningDialog } from '../../components/CloseWarningDialog'
import { UpdateBanner } from '../../release/UpdateBanner'
import { UpdateDialog } from '../../release/UpdateDialog'
import { useReleaseCheck } from '../../release/useReleaseCheck'
import { useAgentStore } from '../../store/agentStore'
import { ActivityPanels } from './ActivityPanels'
import { dismissToTray, stopAndClose, watchCloseRequests } from './closeWarning'
import { TrackingCard } from './TrackingCard'
import { TrackingHeader } from './TrackingHeader'
import { startTrackingController } from './trackingController'

export function TrackingScreen() {
  const serverUrl = useAgentStore((s) => s.config?.serverUrl)
  const userEmail = useAgentStore((s) => s.config?.userEmail ?? '')
  const tokenStorageWarning = useAgentStore((s) => s.tokenStorageWarning)
  const showCloseWarning = useAgentStore((s) => s.showCloseWarning)
  const notice = useReleaseCheck(serverUrl || DEFAULT_SERVER_URL)
  const [updateOpen, setUpdateOpen] = useState(false)
  const [bannerDismissed, setBannerDismissed] = useState(false)
  const openUpdate = useCallback(() => setUpdateOpen(true), [])
  const closeUpdate = useCallback(() => setUpdateOpen(false), [])

  useEffect(() => startTrackingController(), [])
  useEffect(() => watchCloseRequests(), [])

  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <TrackingHeader notice={notice} onShowUpdate={openUpdate} />
      {notice && !bannerDismissed && (
        <UpdateBanner notice={notice} onOpen={openUpdate} onDismiss={() => setBannerDismissed(true)} />
      )}
      {tokenStorageWarning && (
        <div role="alert" className="border-b border-warning bg-warning-soft px-3 py-2 text-xs text-warning">
          {tokenStorageWarning}
        </div>
      )}
      <main className="flex min-h-0 flex-1 flex-col gap-3 p-3">
        <TrackingCard />
        <ActivityPanels />
      </main>
      {showCloseWarning && <CloseWarningDialog onStopAndClose={() => void stopAndClose()} onMinimize={() => void dismissToTray()} />}
      {notice && updateOpen && <UpdateDialog notice={notice} onClose={closeUpdate} />}
      <footer className="flex shrink-0 items-center justify-between gap-2 border-t px-3 py-1.5 text-2xs text-muted-foreground">
        <span className="min-w-0 truncate">{userEmail}</span>
        {notice ? (
          <button type="button" onClick={openUpdate} className="shrink-0 text-info hover:underline">
            v{AGENT_VERSION} · update to v{notice.version}
          </button>
        ) : (
          <span className="shrink-0">v{AGENT_VERSION}</span>
        )}
      </footer>
    </div>
  )
}
