import { Clock as ClockIcon, Pause, Play, Square } from 'lucide-react'
import type { AgentStore } from '../../store/agentStore'
import { PulsingDot } from '../../components/PulseDot'
import { activeShare, formatClock, formatShort } from '../../lib/figures'
import { useShownStore } from '../../store/shownStore'
import { PHASE_LABELS, togglePause, toggleTracking, trackingPhase, type TrackingPhase } from './actions'

const PHASE_STYLE: Record<TrackingPhase, { border: string; bar: string; pill: string; dot: string }> = {
  stopped: {
    border: 'border-muted-foreground/40',
    bar: 'bg-border',
    pill: 'bg-muted text-muted-foreground',
    dot: 'bg-muted-foreground',
  },
  break: { border: 'border-info', bar: 'bg-info', pill: 'bg-info-soft text-info', dot: 'bg-info' },
  paused: { border: 'border-warning', bar: 'bg-warning', pill: 'bg-warning-soft text-warning', dot: 'bg-warning' },
  running: {
    border: 'border-success',
    bar: 'bg-success',
    pill: 'bg-success-soft text-success',
    dot: 'bg-success',
  },
}

const totalSeconds = (s: AgentStore) => s.activeDuration + s.idleDuration
const activeSeconds = (s: AgentStore) => s.activeDuration
const idleSeconds = (s: AgentStore) => s.idleDuration

// The figures that change every second are components of their own, so that a
// second re-renders a text, not the card.
function Clock({ of }: { of: (s: AgentStore) => number }) {
  return <>{formatClock(useShownStore(of))}</>
}

function ActiveShare() {
  const share = useShownStore((s) => activeShare(s.activeDuration, s.idleDuration))
  const idle = useShownStore((s) => formatShort(s.idleDuration))
  return (
    <div className="px-4 pb-3">
      <div
        role="progressbar"
        aria-label="Active share of session"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={share}
        className="h-1.5 overflow-hidden rounded-full bg-muted"
      >
        <div className="h-full rounded-full bg-success transition-[width] duration-700" style={{ width: `${share}%` }} />
      </div>
      <div className="figure-line mt-1 text-2xs text-muted-foreground">
        {share}% active · {idle} idle
      </div>
    </div>
  )
}

export function TrackingCard() {
  const isTracking = useShownStore((s) => s.isTracking)
  const isPaused = useShownStore((s) => s.isPaused)
  const isOnBreak = useShownStore((s) => s.isOnBreak)
  const breakEndsAt = useShownStore((s) => s.breakEndsAt)
  const phase = trackingPhase({ isTracking, isPaused, isOnBreak })
  const style = PHASE_STYLE[phase]
  const caption = !isPaused ? 'Session Duration' : isOnBreak ? 'On Break' : 'Paused'

  return (
    <section
      aria-label="Tracking session"
      data-phase={phase}
      className={`relative shrink-0 overflow-hidden rounded-xl border-2 bg-card ${style.border}`}
    >
      <div className={`h-1 ${style.bar}`} />
      <div className="flex gap-3 p-4">
        <div className="min-w-0 flex-1">
          <span
            role="status"
            aria-live="polite"
            className={`mb-2 inline-flex items-center gap-1.5 rounded-full px-2 py-0.5 text-2xs font-semibold ${style.pill}`}
          >
            {phase === 'running' ? (
              <PulsingDot className={`h-1.5 w-1.5 rounded-full ${style.dot}`} />
            ) : (
              <span aria-hidden="true" className={`h-1.5 w-1.5 rounded-full ${style.dot}`} />
            )}
            {PHASE_LABELS[phase]}
          </span>
          {isTracking ? (
            <>
              <div className="text-2xs tracking-wide text-muted-foreground">{caption}</div>
              <div className="figure-line font-mono text-3xl font-bold tabular-nums">
                <Clock of={totalSeconds} />
              </div>
              <div className="figure-line mt-1 flex flex-wrap items-center gap-x-3 text-2xs text-muted-foreground">
                <span className="flex items-center gap-1">
                  <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full bg-success" /> Active <Clock of={activeSeconds} />
                </span>
                <span className="flex items-center gap-1">
                  <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full bg-warning" /> Idle <Clock of={idleSeconds} />
                </span>
              </div>
            </>
          ) : (
            <>
              <div className="text-2xs tracking-wide text-muted-foreground">Ready to Track</div>
              <div className="text-lg font-semibold">Start your session</div>
              <div className="text-xs text-muted-foreground">Click the button to begin tracking</div>
            </>
          )}
        </div>
        <div className="flex shrink-0 flex-col items-center gap-2">
          <button
            type="button"
            onClick={toggleTracking}
            title={isTracking ? 'Stop tracking' : 'Start tracking'}
            aria-label={isTracking ? 'Stop tracking' : 'Start tracking'}
            className={`flex h-14 w-14 items-center justify-center rounded-xl ${
              isTracking
                ? 'bg-destructive text-destructive-foreground'
                : 'bg-action text-action-foreground hover:bg-action-hover hover:text-action-hover-foreground'
            }`}
          >
            {isTracking ? (
              <Square className="h-6 w-6 fill-current" aria-hidden={true} />
            ) : (
              <Play className="h-6 w-6 fill-current" aria-hidden={true} />
            )}
          </button>
          {isTracking && (
            <button
              type="button"
              onClick={togglePause}
              disabled={isOnBreak}
              title={isPaused ? 'Resume tracking' : 'Pause tracking'}
              aria-label={isPaused ? 'Resume tracking' : 'Pause tracking'}
              className="flex items-center gap-1 rounded-md border px-2 py-1 text-2xs font-medium hover:bg-accent disabled:cursor-not-allowed disabled:opacity-50"
            >
              {isPaused ? <Play className="h-3 w-3" aria-hidden={true} /> : <Pause className="h-3 w-3" aria-hidden={true} />}
              {isPaused ? 'Resume' : 'Pause'}
            </button>
          )}
        </div>
      </div>
      {isTracking && !isPaused && <ActiveShare />}
      {isOnBreak && breakEndsAt && (
        <div className="flex items-center gap-1.5 bg-info-soft px-4 py-1.5 text-2xs text-info">
          <ClockIcon className="h-3 w-3" aria-hidden={true} />
          Break until {breakEndsAt}
        </div>
      )}
    </section>
  )
}
