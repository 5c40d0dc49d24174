import type { ComponentType } from 'react'

export interface StatTileProps {
  label: string
  value: string | number
  icon: ComponentType<{ className?: string; 'aria-hidden'?: boolean }>
  accent?: boolean
  hint?: string
}

export function StatTile({ label, value, icon: Icon, accent = false, hint }: StatTileProps) {
  return (
    <div className="flex flex-col gap-0.5 rounded-lg border bg-card p-2.5">
      <span
        className={`flex h-7 w-7 items-center justify-center rounded-md ${
          accent ? 'bg-teal-soft text-teal-strong' : 'bg-muted text-muted-foreground'
        }`}
      >
        <Icon className="h-4 w-4" aria-hidden={true} />
      </span>
      <span className="figure-line text-xl font-bold tabular-nums leading-tight">{value}</span>
      <span className="text-xs text-muted-foreground">{label}</span>
      {hint !== undefined && <span className="figure-line text-2xs text-subtle-foreground">{hint}</span>}
    </div>
  )
}
