import { useRef } from 'react'
import { TriangleExclamationPoint } from 'lucide-react'
import { useModal } from './useModal'

export interface CloseWarningDialogProps {
  onStopAndClose: () => void
  onMinimize: () => void
}

/**
 * Asked when the window is closed while tracking. Only the two buttons close
 * it: Escape and clicks beside the panel are left alone on purpose, so the
 * choice is always a deliberate one. It stacks above every other layer,
 * the update dialog included, since the close waits on its answer.
 */
export function CloseWarningDialog({ onStopAndClose, onMinimize }: CloseWarningDialogProps) {
  const layerRef = useRef<HTMLDivElement>(null)
  const minimizeRef = useRef<HTMLButtonElement>(null)
  useModal({ container: layerRef, initialFocus: minimizeRef })
  return (
    <div ref={layerRef} className="fixed inset-0 z-60 flex animate-fade-in items-center justify-center bg-overlay/50 p-4 backdrop-blur-sm">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="close-warning-title"
        aria-describedby="close-warning-desc"
        className="w-full max-w-[340px] animate-scale-in rounded-xl border bg-card p-5 shadow-xl"
      >
        <div className="mb-3 flex items-center gap-3">
          <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-warning-soft text-warning">
            <TriangleExclamationPoint className="h-5 w-5" aria-hidden={true} />
          </span>
          <div>
            <h2 id="close-warning-title" className="text-sm font-semibold">
              Tracking active
            </h2>
            <p className="text-xs text-muted-foreground">Session is still in progress</p>
          </div>
        </div>
        <p id="close-warning-desc" className="mb-4 text-xs text-muted-foreground">
          You are currently being tracked. Closing the window will minimize the agent to the system tray. Tracking will
          continue in the background.
        </p>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={onStopAndClose}
            className="flex-1 rounded-md border bg-card px-3 py-2 text-xs font-medium hover:bg-accent"
          >
            Stop &amp; close
          </button>
          <button
            ref={minimizeRef}
            type="button"
            onClick={onMinimize}
            className="flex-1 rounded-md bg-action px-3 py-2 text-xs font-medium text-action-foreground hover:bg-action-hover hover:text-action-hover-foreground"
          >
            Minimize to tray
          </button>
        </div>
      </div>
    </div>
  )
}
