import type { ComponentType } from 'react'

export interface TopListRow {
  name: string
  seconds: number
}

export interface TopListProps {
  title: string
  icon: ComponentType<{ className?: string; 'aria-hidden'?: boolean }>
  rows: TopListRow[]
  format: (seconds: number) => string
  emptyText: string
}

/** Bar width in percent of the first (largest) row, never thinner than 4 %. */
export function barWidth(seconds: number, firstSeconds: number): number {
  if (firstSeconds <= 0) return 4
  return Math.max(4, Math.round((seconds / firstSeconds) * 100))
}

export function TopList({ title, icon: Icon, rows, format, emptyText }: TopListProps) {
  const first = rows[0]?.seconds ?? 0
  return (
    <section aria-label={title} className="rounded-lg border bg-card p-3">
      <h3 className="mb-2 flex items-center gap-1.5 text-xs font-semibold">
        <Icon className="h-3.5 w-3.5 text-muted-foreground" aria-hidden={true} />
        {title}
      </h3>
      {rows.length === 0 ? (
        <p className="text-xs text-muted-foreground">{emptyText}</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {rows.map((row) => (
            <li key={row.name} className="text-xs">
              <div className="flex items-center justify-between gap-2">
                <span className="truncate" title={row.name}>
                  {row.name}
                </span>
                <span className="shrink-0 tabular-nums text-muted-foreground">{format(row.seconds)}</span>
              </div>
              <div className="mt-1 h-1 rounded-full bg-muted">
                <div
                  data-testid="top-list-bar"
                  className="h-1 rounded-full bg-primary"
                  style={{ width: `${barWidth(row.seconds, first)}%` }}
                />
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  )
}
