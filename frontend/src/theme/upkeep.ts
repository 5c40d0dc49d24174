// Keeps the page's theme in step with the user's mode, the desktop's dark
// preference and the signed-in server's theme for as long as the root lives.
import { useEffect } from 'react'
import { DEFAULT_SERVER_URL } from '../api/constants'
import { useAgentStore } from '../store/agentStore'
import { loadThemeMode, watchDesktopDarkPreference } from './mode'
import { applyServerTheme } from './serverTheme'

export function useThemeUpkeep(): void {
  const serverUrl = useAgentStore((s) => s.config?.serverUrl ?? null)

  useEffect(() => {
    let live = true
    void loadThemeMode().then((mode) => {
      if (live) useAgentStore.getState().setThemeMode(mode, false)
    })
    const stop = watchDesktopDarkPreference(() => {
      const state = useAgentStore.getState()
      if (state.themeMode === 'system') state.setThemeMode('system', false)
    })
    document.documentElement.setAttribute('data-theme', 'synced')
    return () => {
      live = false
      stop()
    }
  }, [])

  useEffect(() => {
    void applyServerTheme(serverUrl || DEFAULT_SERVER_URL)
  }, [serverUrl])
}
