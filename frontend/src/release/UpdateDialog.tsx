import { useRef } from 'react'
import { Download } from 'lucide-react'
import { AGENT_VERSION } from '../api/constants'
import { useModal } from '../components/useModal'
import { formatSize, openExternal, updateStepsFor, type UpdateNotice } from './releaseCheck'

export interface UpdateDialogProps {
  notice: UpdateNotice
  onClose: () => void
}

const CALENDAR_DAY = /^(\d{4})-(\d{2})-(\d{2})$/

/**
 * `pubDate` as a local date in the user's locale; a text that is no date is
 * shown as it came. A bare calendar day is that day wherever the user is:
 * the web platform reads "2026-12-01" as midnight in UTC, which is still
 * November west of Greenwich.
 */
export function formatPubDate(pubDate: string): string {
  const day = CALENDAR_DAY.exec(pubDate)
  if (day) {
    const [year, month, date] = [Number(day[1]), Number(day[2]) - 1, Number(day[3])]
    const local = new Date(2000, month, date)
    local.setFullYear(year) // the constructor would take a year below 100 as 19xx
    const exists = local.getFullYear() === year && local.getMonth() === month && local.getDate() === date
    return exists ? local.toLocaleDateString() : pubDate
  }
  const date = new Date(pubDate)
  return Number.isNaN(date.getTime()) ? pubDate : date.toLocaleDateString()
}

export function downloadLabel(notice: UpdateNotice): string {
  const name = notice.label !== '' ? notice.label : `v${notice.version}`
  const size = formatSize(notice.size)
  return `Download ${name}${size !== '' ? ` · ${size}` : ''}`
}

export function UpdateDialog({ notice, onClose }: UpdateDialogProps) {
  const layerRef = useRef<HTMLDivElement>(null)
  const panelRef = useRef<HTMLDivElement>(null)
  // Focus goes to the panel itself, so the title is read first and no
  // button is pressed by an Enter meant for something else.
  useModal({ container: layerRef, initialFocus: panelRef, onEscape: onClose })

  return (
    <div ref={layerRef} className="fixed inset-0 z-50 flex animate-fade-in items-center justify-center p-4">
      <button
        type="button"
        aria-label="Close"
        tabIndex={-1}
        onClick={onClose}
        className="absolute inset-0 cursor-default bg-overlay/50 backdrop-blur-sm"
      />
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        tabIndex={-1}
        className="relative max-h-full w-full max-w-[340px] animate-scale-in overflow-y-auto rounded-xl border bg-card p-5 shadow-xl outline-none"
      >
        <div className="mb-3 flex items-center gap-3">
          <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-info-soft text-info">
            <Download className="h-5 w-5" aria-hidden={true} />
          </span>
          <div className="min-w-0">
            <h2 id="update-title" className="text-sm font-semibold">
              Update available
            </h2>
            <p className="text-xs text-muted-foreground">
              v{AGENT_VERSION} → <strong>v{notice.version}</strong>
              {notice.pubDate !== '' && ` · ${formatPubDate(notice.pubDate)}`}
            </p>
          </div>
        </div>

        {notice.notes !== '' && (
          <div className="mb-3 rounded-md bg-muted p-2.5">
            <h3 className="mb-1 text-xs font-semibold">What's new</h3>
            <p className="whitespace-pre-line text-xs text-muted-foreground">{notice.notes}</p>
          </div>
        )}

        <h3 className="mb-1.5 text-xs font-semibold">How to update</h3>
        <ol className="mb-3 flex flex-col gap-1.5">
          {updateStepsFor(notice.os).map((step, i) => (
            <li key={i} className="flex gap-2 text-xs">
              <span
                aria-hidden="true"
                className="flex h-4 w-4 shrink-0 items-center justify-center rounded-full bg-info-soft text-2xs font-semibold text-info"
              >
                {i + 1}
              </span>
              <span>{step}</span>
            </li>
          ))}
        </ol>

        <p className="mb-4 text-2xs text-muted-foreground">
          Tracked time is kept: activity not yet uploaded is sent after the update.
        </p>

        <button
          type="button"
          onClick={() => void openExternal(notice.downloadUrl)}
          className="mb-2 w-full rounded-md bg-action px-3 py-2 text-xs font-medium text-action-foreground hover:bg-action-hover hover:text-action-hover-foreground"
        >
          {downloadLabel(notice)}
        </button>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={() => void openExternal(notice.pageUrl)}
            className="flex-1 rounded-md border px-3 py-1.5 text-xs hover:bg-accent"
          >
            All downloads
          </button>
          <button type="button" onClick={onClose} className="flex-1 rounded-md border px-3 py-1.5 text-xs hover:bg-accent">
            Later
          </button>
        </div>
      </div>
    </div>
  )
}
