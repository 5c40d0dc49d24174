import { X } from 'lucide-react'
import { PulseDot } from '../components/PulseDot'
import type { UpdateNotice } from './releaseCheck'

export interface UpdateBannerProps {
  notice: UpdateNotice
  onOpen: () => void
  onDismiss: () => void
}

export function UpdateBanner({ notice, onOpen, onDismiss }: UpdateBannerProps) {
  return (
    <div
      role="status"
      className="flex animate-fade-in items-center gap-2 border-b border-info bg-info-soft px-3 py-1.5 text-xs"
    >
      <PulseDot />
      <span className="min-w-0 flex-1 truncate">
        Version <strong>{notice.version}</strong> is available
      </span>
      {/* White on the light info of the dark palette is too faint to read: the button takes a deeper shade of it there. */}
      <button
        type="button"
        onClick={onOpen}
        className="shrink-0 rounded bg-info px-2 py-0.5 text-2xs font-medium text-white dark:bg-[color-mix(in_srgb,hsl(var(--info))_65%,black)]"
      >
        How to update
      </button>
      <button
        type="button"
        onClick={onDismiss}
        aria-label="Hide until the agent restarts"
        title="Hide until the agent restarts"
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
      >
        <X className="h-3.5 w-3.5" aria-hidden={true} />
      </button>
    </div>
  )
}
