import { Check, ExternalLink, LogOut, Minimize2, Monitor, Moon, Sun, X } from 'lucide-react'
import { useShownStore } from '../../store/shownStore'
import { signOut } from '../../session'
import { UpdateIndicator } from '../../release/UpdateIndicator'
import type { UpdateNotice } from '../../release/releaseCheck'
import { minimizeToTray } from './closeWarning'
import { cycleThemeMode, openPortal, THEME_NAMES } from './actions'

const ICON_SHAPE = 'flex h-7 w-7 shrink-0 items-center justify-center rounded-md hover:bg-nav-hover'
const ICON_BUTTON = `${ICON_SHAPE} text-nav-foreground`

export interface TrackingHeaderProps {
  notice: UpdateNotice | null
  onShowUpdate: () => void
}

export function TrackingHeader({ notice, onShowUpdate }: TrackingHeaderProps) {
  const userName = useShownStore((s) => s.config?.userName)
  const tenantSlug = useShownStore((s) => s.config?.tenantSlug ?? '')
  const isConnected = useShownStore((s) => s.isConnected)
  const themeMode = useShownStore((s) => s.themeMode)
  const darkMode = useShownStore((s) => s.darkMode)
  const themeName = THEME_NAMES[themeMode]
  const ThemeIcon = themeMode === 'system' ? Monitor : darkMode ? Sun : Moon

  return (
    <header className="flex shrink-0 items-center gap-1 border-b border-nav-border bg-nav px-3 py-2 text-nav-foreground">
      <span
        aria-hidden="true"
        className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md border-2 text-sm font-bold"
        style={{ backgroundColor: '#D6B56D', color: '#242424', borderColor: '#B99145' }}
      >
        B
      </span>
      <div className="ml-1 mr-1 min-w-0 flex-1">
        <h1 className="truncate text-sm font-bold">{userName || 'Brenzotrak'}</h1>
        <div className="truncate text-2xs opacity-75">{tenantSlug}</div>
      </div>
      {isConnected ? (
        <span
          role="status"
          aria-label="Server connection: online"
          className="flex shrink-0 items-center gap-1 rounded-full bg-success-soft px-1.5 py-0.5 text-2xs font-medium text-success"
        >
          <Check className="h-3 w-3" aria-hidden={true} />
          Online
        </span>
      ) : (
        <span
          role="status"
          aria-label="Server connection: offline"
          className="flex shrink-0 items-center gap-1 rounded-full bg-destructive-soft px-1.5 py-0.5 text-2xs font-medium text-destructive"
        >
          <X className="h-3 w-3" aria-hidden={true} />
          Offline
        </span>
      )}
      {notice && <UpdateIndicator notice={notice} onClick={onShowUpdate} className={ICON_SHAPE} />}
      <button type="button" className={ICON_BUTTON} title="Open activity portal" aria-label="Open activity portal" onClick={openPortal}>
        <ExternalLink className="h-4 w-4" aria-hidden={true} />
      </button>
      <button
        type="button"
        className={ICON_BUTTON}
        title="Minimize to tray"
        aria-label="Minimize to tray"
        onClick={() => void minimizeToTray()}
      >
        <Minimize2 className="h-4 w-4" aria-hidden={true} />
      </button>
      <button
        type="button"
        className={ICON_BUTTON}
        title={`Theme: ${themeName} (click to change)`}
        aria-label={`Theme: ${themeName}. Change theme`}
        onClick={cycleThemeMode}
      >
        <ThemeIcon className="h-4 w-4" aria-hidden={true} />
      </button>
      <button
        type="button"
        className={`${ICON_SHAPE} text-nav-foreground hover:text-destructive`}
        title="Sign out"
        aria-label="Sign out"
        onClick={() => void signOut()}
      >
        <LogOut className="h-4 w-4" aria-hidden={true} />
      </button>
    </header>
  )
}
