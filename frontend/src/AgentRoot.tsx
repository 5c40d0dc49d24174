// The page's root: brings a stored session back once at start-up, keeps the
// theme in step for the page's whole life, and shows the sign-in or the
// tracking view depending on whether an agent is signed in.
import { useEffect, useRef, useState } from 'react'
import { LoaderCircle } from 'lucide-react'
import { ErrorBoundary } from './components/ErrorBoundary'
import { SignInScreen } from './screens/signin/SignInScreen'
import { TrackingScreen } from './screens/tracking/TrackingScreen'
import { restoreSession } from './session/restoreSession'
import { useAgentStore } from './store/agentStore'
import { useThemeUpkeep } from './theme/upkeep'

export function AgentRoot() {
  const [restoring, setRestoring] = useState(true)
  const started = useRef(false)
  const signedIn = useAgentStore((s) => s.config !== null)

  useThemeUpkeep()

  useEffect(() => {
    // Once per page: a development build mounts effects twice, and a second
    // restore would ask the server again.
    if (started.current) return
    started.current = true
    void restoreSession().finally(() => setRestoring(false))
  }, [])

  if (restoring) {
    return (
      <div
        role="status"
        aria-live="polite"
        className="flex h-screen flex-col items-center justify-center gap-3 bg-background text-sm text-muted-foreground"
      >
        <LoaderCircle aria-hidden="true" className="h-6 w-6 animate-spin" />
        <span>Restoring session…</span>
      </div>
    )
  }
  return <ErrorBoundary>{signedIn ? <TrackingScreen /> : <SignInScreen />}</ErrorBoundary>
}
