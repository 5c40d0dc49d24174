// Keeps a rendering failure from leaving the user with a blank window: the
// screen is replaced by an alert from which it can be rendered again.
// Failures of event handlers and asynchronous work never reach rendering and
// are not caught here.
import { Component, type ReactNode } from 'react'
import { TriangleAlert } from 'lucide-react'

interface Props {
  children: ReactNode
}

interface State {
  error: unknown
  failed: boolean
}

const FALLBACK_MESSAGE = 'An unexpected error occurred'

function messageOf(error: unknown): string {
  const message = error !== null && typeof error === 'object' ? (error as { message?: unknown }).message : undefined
  return typeof message === 'string' && message !== '' ? message : FALLBACK_MESSAGE
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false }

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true }
  }

  private retry = () => this.setState({ error: null, failed: false })

  render() {
    if (!this.state.failed) return this.props.children
    return (
      <div className="flex min-h-screen items-center justify-center bg-background p-6 text-foreground">
        <div role="alert" className="w-full max-w-[320px] rounded-xl border border-destructive bg-card p-5 text-center shadow-sm">
          <div className="mx-auto mb-3 flex h-10 w-10 items-center justify-center rounded-full bg-destructive-soft text-destructive">
            <TriangleAlert aria-hidden="true" className="h-5 w-5" />
          </div>
          <h1 className="text-base font-semibold">Something went wrong</h1>
          <p className="mt-1 break-words text-sm text-muted-foreground">{messageOf(this.state.error)}</p>
          <button
            type="button"
            onClick={this.retry}
            className="mt-4 rounded-md bg-action px-4 py-2 text-sm font-medium text-action-foreground hover:bg-action-hover hover:text-action-hover-foreground"
          >
            Try again
          </button>
        </div>
      </div>
    )
  }
}
