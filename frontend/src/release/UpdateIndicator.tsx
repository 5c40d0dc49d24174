import { Download } from 'lucide-react'
import { PulseDot } from '../components/PulseDot'
import type { UpdateNotice } from './releaseCheck'

export interface UpdateIndicatorProps {
  notice: UpdateNotice
  onClick: () => void
  className?: string
}

/** The header's update button: an info-coloured download icon with a pulsing dot. */
export function UpdateIndicator({ notice, onClick, className = '' }: UpdateIndicatorProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      title={`Update available: version ${notice.version}`}
      aria-label={`Update available: version ${notice.version}. Show how to update`}
      className={`relative text-info ${className}`}
    >
      <Download className="h-4 w-4" aria-hidden={true} />
      <PulseDot className="absolute right-0.5 top-0.5" />
    </button>
  )
}
