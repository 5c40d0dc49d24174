export interface SummaryRowProps {
  label: string
  value: string
  highlight?: 'green' | 'amber'
  bold?: boolean
}

export function SummaryRow({ label, value, highlight, bold = false }: SummaryRowProps) {
  const colour = highlight === 'green' ? 'text-success' : highlight === 'amber' ? 'text-warning' : ''
  return (
    <div className={`flex items-center justify-between gap-2 py-1 ${bold ? 'mt-1 border-t pt-2' : ''}`}>
      <dt className={`text-xs ${bold ? 'font-semibold' : 'text-muted-foreground'}`}>{label}</dt>
      <dd className={`font-bold tabular-nums ${bold ? 'text-base' : 'text-xs'} ${colour}`}>{value}</dd>
    </div>
  )
}
