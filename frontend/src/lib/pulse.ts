// The two pulsing dots run all day beside the user's work. CSS animations would have the view
// draw a new frame at the display's rate for as long as they run, whatever their timing
// function; so the dots are drawn in steps by one shared clock instead: a change every 250 ms,
// a few small repaints a second. The clock runs only while a dot is on screen, stops while the
// page is hidden (the window in the tray) and stands still when the desktop asks for reduced
// motion.

export const PULSE_STEP_MS = 250
const STEPS = 8 // two seconds: the running dot's cycle, two of the ping's

let step = 0
let timer: ReturnType<typeof setInterval> | null = null
const listeners = new Set<() => void>()

function reducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches
}

function shouldRun(): boolean {
  return listeners.size > 0 && document.visibilityState !== 'hidden' && !reducedMotion()
}

function tick() {
  step = (step + 1) % STEPS
  for (const l of listeners) l()
}

function sync() {
  if (shouldRun()) {
    if (timer === null) timer = setInterval(tick, PULSE_STEP_MS)
  } else if (timer !== null) {
    clearInterval(timer)
    timer = null
  }
}

if (typeof document !== 'undefined') document.addEventListener('visibilitychange', sync)

export function subscribePulse(listener: () => void): () => void {
  listeners.add(listener)
  sync()
  return () => {
    listeners.delete(listener)
    sync()
  }
}

/** The shared clock's step, 0 to 7; 0 while the desktop asks for reduced motion. */
export function pulseStep(): number {
  return reducedMotion() ? 0 : step
}

/** The running dot: full at the start of its two-second cycle, half opacity at mid-cycle. */
export function pulseOpacity(at: number): number {
  const i = at % STEPS
  return 1 - 0.125 * (i <= STEPS / 2 ? i : STEPS - i)
}

/** The update ping, once a second: a copy of the dot grows to twice its size as it fades
 *  from 0.75 to nothing over three quarters of the second, then rests. */
export function pingFrame(at: number): { scale: number; opacity: number } {
  const i = at % 4
  return { scale: 1 + i / 3, opacity: 0.75 * (1 - i / 3) }
}
