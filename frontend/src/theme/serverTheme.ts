// The organisation's theme: a preset plus single token overrides, written
// into one style element whose selectors outrank the base palette.
//
// Everything here comes from the server and ends up inside a style element,
// so names and values are checked against narrow patterns before they are
// written: nothing that could close the rule or start another one survives.
import { fetchTheme } from '../api/calls'
import { isRecord } from '../lib/json'
import { findPreset, type ThemeTokens } from './presets'

export interface PlatformTheme {
  version?: unknown
  presetId?: unknown
  light?: unknown
  dark?: unknown
  radius?: unknown
}

export interface ResolvedTheme {
  presetId: string
  light: ThemeTokens
  dark: ThemeTokens
  radius?: string
}

export const PLATFORM_THEME_ID = 'platform-theme'

const TOKEN_NAME = /^[a-z0-9-]{1,40}$/
const HSL_TRIPLE = /^\d{1,3}(\.\d+)?\s+\d{1,3}(\.\d+)?%\s+\d{1,3}(\.\d+)?%$/
const RADIUS = /^\d(\.\d{1,3})?rem$/

/** The entries of a server token set that have a safe name and an HSL triple value. */
export function sanitizeThemeTokens(value: unknown): ThemeTokens {
  const tokens: ThemeTokens = {}
  if (value === null || typeof value !== 'object') return tokens
  for (const [name, raw] of Object.entries(value as Record<string, unknown>)) {
    if (!TOKEN_NAME.test(name) || typeof raw !== 'string') continue
    const trimmed = raw.trim()
    if (HSL_TRIPLE.test(trimmed)) tokens[name] = trimmed
  }
  return tokens
}

function overlay(base: Readonly<ThemeTokens>, server: ThemeTokens): ThemeTokens {
  // Spreading keeps the preset's order and puts new names after it, while a
  // server value replaces the preset's in place.
  return { ...base, ...server }
}

export function resolveTheme(presetId: string, theme: PlatformTheme): ResolvedTheme {
  const preset = findPreset(presetId)
  const resolved: ResolvedTheme = {
    presetId: preset.id,
    light: overlay(preset.light, sanitizeThemeTokens(theme.light)),
    dark: overlay(preset.dark, sanitizeThemeTokens(theme.dark)),
  }
  if (typeof theme.radius === 'string' && RADIUS.test(theme.radius)) resolved.radius = theme.radius
  return resolved
}

function declarations(tokens: ThemeTokens): string {
  return Object.entries(sanitizeThemeTokens(tokens))
    .map(([name, value]) => `--${name}:${value};`)
    .join('')
}

export function buildThemeCss(theme: ResolvedTheme): string {
  let css = ''
  if (theme.radius) css += `html:root{--radius:${theme.radius};}`
  const light = declarations(theme.light)
  if (light) css += `html:root:not(.dark){${light}}`
  const dark = declarations(theme.dark)
  if (dark) css += `html.dark{${dark}}`
  return css
}

/**
 * Fetches the organisation's theme from the server at `base` and applies
 * it. Leaves the page as it is on any failure; an answer without a version
 * removes the server theme. Never fails.
 */
export async function applyServerTheme(base: string): Promise<void> {
  try {
    const response = await fetchTheme(base)
    if (response.status < 200 || response.status > 299) return
    const theme = (await response.json()) as unknown
    if (theme === null) return
    const record: PlatformTheme = isRecord(theme) ? theme : {}
    let element = document.getElementById(PLATFORM_THEME_ID)
    if (!record.version) {
      element?.remove()
      return
    }
    // Everything that can fail comes before the page is touched, so a
    // failure leaves the theme that shows whole.
    const presetId = record.presetId == null ? '' : String(record.presetId)
    const css = buildThemeCss(resolveTheme(presetId, record))
    const version = String(record.version)
    if (!element) {
      element = document.createElement('style')
      element.id = PLATFORM_THEME_ID
      document.head.appendChild(element)
    }
    element.textContent = css
    element.setAttribute('data-version', version)
  } catch {
    // No connection, a body that is not JSON: keep whatever theme shows.
  }
}
