// The tracking screen's schedule: the native tracking flag, the upload loops,
// the sample timer, the one-second counter and the break check, all kept in
// step with the store.
//
// It follows the store through a subscription rather than through render
// effects so that it responds within the same turn of the script thread: a
// sign-out sets tracking off and only then clears the configuration, and the
// final offline batch must be built while the configuration still exists.
// The response is deferred by one microtask so that a change made together
// with the clearing of the configuration (a session ended by the server) is
// seen as one step, as it is meant to be.
import { setNativeTracking } from '../../bridge/commands'
import { useAgentStore, type AgentStore } from '../../store/agentStore'
import type { AgentConfig } from '../../store/config'
import { startUploadLoops, stopUploadLoops } from '../../sync/uploadLoops'
import {
  BREAK_CHECK_INTERVAL_MS,
  breakCheck,
  COUNTER_INTERVAL_MS,
  DEFAULT_IDLE_THRESHOLD_SECONDS,
  SAMPLE_INTERVAL_MS,
  sampleTick,
  secondTick,
} from './sampling'

type Timer = ReturnType<typeof setInterval>

interface Applied {
  isTracking: boolean
  isPaused: boolean
  config: AgentConfig | null
  breakSchedule: AgentStore['breakSchedule']
}

/** The idle threshold of one run; 0 is a threshold like any other. */
export function idleThresholdOf(config: AgentConfig): number {
  const value = (config as { idleThreshold?: number | null }).idleThreshold
  return typeof value === 'number' && Number.isFinite(value) ? value : DEFAULT_IDLE_THRESHOLD_SECONDS
}

/** Starts following the store; returns the function that stops everything it started. */
export function startTrackingController(): () => void {
  let applied: Applied | null = null
  let sampleTimer: Timer | null = null
  let counterTimer: Timer | null = null
  let breakTimer: Timer | null = null
  let pending = false
  let disposed = false

  const endRun = () => {
    if (sampleTimer === null) return
    clearInterval(sampleTimer)
    sampleTimer = null
    stopUploadLoops()
  }

  const runEffect = (s: AgentStore) => {
    const config = s.config
    if (!config) return
    if (s.isTracking && !s.isPaused) {
      setNativeTracking(true).catch((e) => console.error('[tracking] set_tracking failed:', e))
      startUploadLoops()
      if (s.sessionStartedAt === null) s.setSessionStarted()
      const threshold = idleThresholdOf(config)
      sampleTimer = setInterval(() => void sampleTick(threshold), SAMPLE_INTERVAL_MS)
    } else {
      setNativeTracking(false).catch(() => {})
    }
  }

  const reconcile = () => {
    pending = false
    if (disposed) return
    const s = useAgentStore.getState()
    const before = applied
    applied = { isTracking: s.isTracking, isPaused: s.isPaused, config: s.config, breakSchedule: s.breakSchedule }
    const trackingChanged = !before || before.isTracking !== s.isTracking
    const pausedChanged = !before || before.isPaused !== s.isPaused

    // A stop ends a break in force, so that a later start inside the break
    // window enters it afresh at the first check.
    if (before?.isTracking && !s.isTracking && s.isOnBreak) s.setOnBreak(false)

    if (!before || trackingChanged || pausedChanged || before.config !== s.config) {
      endRun()
      runEffect(s)
    }

    if (trackingChanged || pausedChanged) {
      if (counterTimer !== null) clearInterval(counterTimer)
      counterTimer = s.isTracking && !s.isPaused ? setInterval(secondTick, COUNTER_INTERVAL_MS) : null
    }

    if (!before || trackingChanged || before.breakSchedule !== s.breakSchedule) {
      if (breakTimer !== null) clearInterval(breakTimer)
      breakTimer = null
      if (s.isTracking && s.breakSchedule.length > 0) {
        breakTimer = setInterval(() => breakCheck(), BREAK_CHECK_INTERVAL_MS)
        breakCheck()
      }
    }
  }

  const unsubscribe = useAgentStore.subscribe(() => {
    if (pending || disposed) return
    pending = true
    queueMicrotask(reconcile)
  })
  reconcile()

  return () => {
    disposed = true
    unsubscribe()
    endRun()
    if (counterTimer !== null) clearInterval(counterTimer)
    if (breakTimer !== null) clearInterval(breakTimer)
    counterTimer = breakTimer = null
  }
}
