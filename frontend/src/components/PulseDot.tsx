// A small dot with a copy behind it that grows to twice its size and fades,
// once a second: the "something new" mark of the update notice.
export function PulseDot({ className = '' }: { className?: string }) {
  return (
    <span aria-hidden="true" className={`relative inline-flex h-2 w-2 shrink-0 ${className}`}>
      <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-info opacity-75" />
      <span className="relative inline-flex h-2 w-2 rounded-full bg-info" />
    </span>
  )
}
