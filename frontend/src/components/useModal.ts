// Modal dialogs keep the keyboard to themselves: while one is open,
// everything outside it is inert, Tab and Shift+Tab wrap around inside it,
// and when it closes focus goes back to where it was. Dialogs can stack (the
// close warning may come up over the update dialog); only the top one is live.
import { useEffect, useRef, type RefObject } from 'react'

interface OpenModal {
  container: HTMLElement
  onEscape?: () => void
}

const open: OpenModal[] = []
/** The elements this module made inert, so that it never undoes someone else's. */
const madeInert = new Set<Element>()

const TABBABLE = 'a[href], button, input, select, textarea, [tabindex]'

function tabbables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getAttribute('type') !== 'hidden',
  )
}

/** Everything outside the top dialog becomes inert: each sibling of the dialog and of its ancestors. */
function refreshInert(): void {
  for (const el of madeInert) el.removeAttribute('inert')
  madeInert.clear()
  const top = open.at(-1)?.container
  if (!top) return
  for (let node: Element = top; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute('inert')) continue
      sibling.setAttribute('inert', '')
      madeInert.add(sibling)
    }
  }
}

function onKeyDown(event: KeyboardEvent): void {
  const top = open.at(-1)
  if (!top) return
  if (event.key === 'Escape') {
    top.onEscape?.()
    return
  }
  if (event.key !== 'Tab') return
  const inside = tabbables(top.container)
  // From the last control, the first; from the first, the last; from
  // anywhere else that is not one of them (the panel itself), into them.
  // Between two of them the browser's own order holds.
  const at = inside.indexOf(document.activeElement as HTMLElement)
  const next = event.shiftKey ? (at <= 0 ? inside.at(-1) : null) : at === -1 || at === inside.length - 1 ? inside[0] : null
  if (inside.length === 0 || next) event.preventDefault()
  next?.focus()
}

export interface ModalOptions {
  /** The whole dialog layer: what stays live while everything else is inert. */
  container: RefObject<HTMLElement | null>
  /** What gets the keyboard focus when the dialog opens. */
  initialFocus: RefObject<HTMLElement | null>
  /** Called on Escape while this dialog is the top one; without it Escape does nothing. */
  onEscape?: () => void
}

export function useModal({ container, initialFocus, onEscape }: ModalOptions): void {
  // Read at the key press, so a new handler never reopens the dialog's focus.
  const escape = useRef(onEscape)
  useEffect(() => {
    escape.current = onEscape
  })
  useEffect(() => {
    const element = container.current
    if (!element) return
    const returnTo = document.activeElement
    const entry: OpenModal = { container: element, onEscape: () => escape.current?.() }
    open.push(entry)
    if (open.length === 1) document.addEventListener('keydown', onKeyDown, true)
    refreshInert()
    initialFocus.current?.focus()
    return () => {
      open.splice(open.indexOf(entry), 1)
      if (open.length === 0) document.removeEventListener('keydown', onKeyDown, true)
      refreshInert()
      // Back to where the user was, unless that is gone or now behind another dialog.
      if (returnTo instanceof HTMLElement && returnTo.isConnected && !returnTo.closest('[inert]')) {
        returnTo.focus()
      }
    }
  }, [container, initialFocus])
}
