// The user's theme mode: kept in the store file and mirrored in local
// storage, applied as the `dark` class on the document's root element.
import { readStoreKey, writeStoreKey } from '../bridge/storeFile'

export type ThemeMode = 'light' | 'dark' | 'system'

export const THEME_MODE_KEY = 'themeMode'
export const DEFAULT_THEME_MODE: ThemeMode = 'system'

const DARK_QUERY = '(prefers-color-scheme: dark)'

export function isThemeMode(value: unknown): value is ThemeMode {
  return value === 'light' || value === 'dark' || value === 'system'
}

/** The desktop's dark preference; a query that cannot be evaluated counts as light. */
export function prefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches
  } catch {
    return false
  }
}

/** Applies the mode to the root element and tells whether the dark palette applies. */
export function applyThemeMode(mode: ThemeMode): boolean {
  const dark = mode === 'dark' || (mode === 'system' && prefersDark())
  const root = document.documentElement
  root.classList.toggle('dark', dark)
  root.style.colorScheme = dark ? 'dark' : 'light'
  return dark
}

/** The stored mode: store file first, local storage second, else "system". Never fails. */
export async function loadThemeMode(): Promise<ThemeMode> {
  try {
    const stored = await readStoreKey(THEME_MODE_KEY)
    if (isThemeMode(stored)) return stored
  } catch {
    // Fall through to local storage.
  }
  try {
    const local = window.localStorage.getItem(THEME_MODE_KEY)
    if (isThemeMode(local)) return local
  } catch {
    // Local storage unavailable.
  }
  return DEFAULT_THEME_MODE
}

/**
 * Saves the mode in both places. Local storage goes first, so the choice
 * survives even when the store file cannot be written. Never fails.
 */
export async function saveThemeMode(mode: ThemeMode): Promise<void> {
  try {
    window.localStorage.setItem(THEME_MODE_KEY, mode)
  } catch {
    // Ignored: the store file may still take it.
  }
  try {
    await writeStoreKey(THEME_MODE_KEY, mode)
  } catch {
    // Ignored: local storage may still hold it.
  }
}

/** The theme button's order: light, dark, system, light, ... */
export function nextThemeMode(mode: ThemeMode): ThemeMode {
  return mode === 'light' ? 'dark' : mode === 'dark' ? 'system' : 'light'
}

/**
 * Calls `onChange` whenever the desktop's dark preference changes. Returns a
 * function that stops listening; a failure to listen is ignored.
 */
export function watchDesktopDarkPreference(onChange: () => void): () => void {
  try {
    const query = window.matchMedia(DARK_QUERY)
    query.addEventListener('change', onChange)
    return () => query.removeEventListener('change', onChange)
  } catch {
    return () => {}
  }
}
