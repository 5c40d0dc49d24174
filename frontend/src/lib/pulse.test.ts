import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PULSE_STEP_MS, pingFrame, pulseOpacity, pulseStep, subscribePulse } from './pulse'

describe('the pulsing dots', () => {
  it('the running dot is at half opacity at mid-cycle and full again after two seconds', () => {
    const perStep = Array.from({ length: 9 }, (_, i) => pulseOpacity(i))
    expect(perStep).toEqual([1, 0.875, 0.75, 0.625, 0.5, 0.625, 0.75, 0.875, 1])
    expect(8 * PULSE_STEP_MS).toBe(2000)
  })

  it('the ping grows to twice its size and fades to nothing, once a second', () => {
    const rounded = [0, 1, 2, 3, 4].map(pingFrame).map(({ scale, opacity }) => [+scale.toFixed(2), +opacity.toFixed(2)])
    expect(rounded).toEqual([
      [1, 0.75],
      [1.33, 0.5],
      [1.67, 0.25],
      [2, 0],
      [1, 0.75],
    ])
  })
})

describe('the shared clock', () => {
  let hidden = false
  beforeEach(() => {
    vi.useFakeTimers()
    hidden = false
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (hidden ? 'hidden' : 'visible'))
  })
  afterEach(() => {
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  it('steps four times a second while a dot is shown, and not at all without one', () => {
    const seen: number[] = []
    const stop = subscribePulse(() => seen.push(pulseStep()))
    vi.advanceTimersByTime(1000)
    expect(seen).toHaveLength(4)
    stop()
    vi.advanceTimersByTime(5000)
    expect(seen).toHaveLength(4)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stands still while the page is hidden and goes on when it is shown again', () => {
    const listener = vi.fn()
    const stop = subscribePulse(listener)
    hidden = true
    document.dispatchEvent(new Event('visibilitychange'))
    vi.advanceTimersByTime(3000)
    expect(listener).not.toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
    hidden = false
    document.dispatchEvent(new Event('visibilitychange'))
    vi.advanceTimersByTime(500)
    expect(listener).toHaveBeenCalledTimes(2)
    stop()
  })

  it('stands still when the desktop asks for reduced motion', () => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce') }) as MediaQueryList)
    const listener = vi.fn()
    const stop = subscribePulse(listener)
    vi.advanceTimersByTime(2000)
    expect(listener).not.toHaveBeenCalled()
    expect(pulseStep()).toBe(0)
    stop()
    vi.unstubAllGlobals()
  })
})
