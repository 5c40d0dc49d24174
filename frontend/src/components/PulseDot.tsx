import { useSyncExternalStore } from 'react'
import { pingFrame, pulseOpacity, pulseStep, subscribePulse } from '../lib/pulse'

const usePulseStep = () => useSyncExternalStore(subscribePulse, pulseStep)

// A small dot with a copy behind it that grows to twice its size and fades,
// once a second: the "something new" mark of the update notice.
export function PulseDot({ className = '' }: { className?: string }) {
  const { scale, opacity } = pingFrame(usePulseStep())
  return (
    <span aria-hidden="true" className={`relative inline-flex h-2 w-2 shrink-0 ${className}`}>
      <span
        data-pulse="ping"
        className="absolute inline-flex h-full w-full rounded-full bg-info"
        style={{ transform: `scale(${scale})`, opacity }}
      />
      <span className="relative inline-flex h-2 w-2 rounded-full bg-info" />
    </span>
  )
}

// The view repaints the whole card around the dot when its opacity steps to or
// from exactly 1, but only the dot between two lower values; this one draws the
// same pixels as full opacity (255 of 255 after rounding).
const NEARLY_FULL = 0.9999

// A status dot whose opacity falls to half at mid-cycle and back, two seconds a cycle.
export function PulsingDot({ className }: { className: string }) {
  const opacity = pulseOpacity(usePulseStep())
  return <span aria-hidden="true" data-pulse="dot" className={className} style={{ opacity: Math.min(opacity, NEARLY_FULL) }} />
}
