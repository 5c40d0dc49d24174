import { describe, expect, it, vi } from 'vitest'
import { applyThemeMode, loadThemeMode, nextThemeMode, saveThemeMode, type ThemeMode } from './mode'
import { fakeStorePlugin, installFakeBridge, installMatchMedia } from '../testing/fakes'
import { STORE_FILE } from '../bridge/storeFile'

function storeFileHolding(value: unknown) {
  const disk = new Map<string, Record<string, unknown>>()
  if (value !== undefined) disk.set(STORE_FILE, { themeMode: value })
  installFakeBridge(fakeStorePlugin(disk))
  return disk
}

function brokenLocalStorage() {
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new DOMException('denied', 'SecurityError')
  })
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new DOMException('denied', 'SecurityError')
  })
}

describe('loadThemeMode', () => {
  it.each<[string, unknown, string | null, ThemeMode]>([
    ['nothing stored anywhere', undefined, null, 'system'],
    ['the store file wins over local storage', 'dark', 'light', 'dark'],
    ['local storage when the file has none', undefined, 'light', 'light'],
    ['local storage when the file value is invalid', 'sepia', 'dark', 'dark'],
    ['system when local storage holds another text', undefined, 'Dark', 'system'],
    ['a file value that is not text counts as absent', 1, null, 'system'],
  ])('%s', async (_label, fileValue, localValue, expected) => {
    storeFileHolding(fileValue)
    if (localValue !== null) window.localStorage.setItem('themeMode', localValue)
    await expect(loadThemeMode()).resolves.toBe(expected)
  })

  it('falls back to local storage when the store file fails', async () => {
    installFakeBridge(() => {
      throw 'store unavailable'
    })
    window.localStorage.setItem('themeMode', 'light')
    await expect(loadThemeMode()).resolves.toBe('light')
  })

  it('gives system when neither place can be read', async () => {
    delete window.webkit
    brokenLocalStorage()
    await expect(loadThemeMode()).resolves.toBe('system')
  })
})

describe('saveThemeMode', () => {
  it('writes local storage and the store file', async () => {
    const disk = storeFileHolding('light')
    await saveThemeMode('dark')
    expect(window.localStorage.getItem('themeMode')).toBe('dark')
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'dark' })
  })

  it('still writes local storage when the store file fails, and does not fail', async () => {
    installFakeBridge(() => {
      throw 'disk full'
    })
    await expect(saveThemeMode('light')).resolves.toBeUndefined()
    expect(window.localStorage.getItem('themeMode')).toBe('light')
  })

  it('still writes the store file when local storage fails', async () => {
    const disk = storeFileHolding(undefined)
    brokenLocalStorage()
    await expect(saveThemeMode('dark')).resolves.toBeUndefined()
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'dark' })
  })
})

describe('applyThemeMode', () => {
  it.each<[ThemeMode, boolean, boolean]>([
    ['light', true, false],
    ['dark', false, true],
    ['system', true, true],
    ['system', false, false],
  ])('%s on a desktop that prefers dark: %s gives dark %s', (mode, desktopDark, dark) => {
    installMatchMedia(desktopDark)
    expect(applyThemeMode(mode)).toBe(dark)
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
    expect(document.documentElement.style.colorScheme).toBe(dark ? 'dark' : 'light')
  })

  it('removes the dark class again', () => {
    installMatchMedia(false)
    applyThemeMode('dark')
    applyThemeMode('light')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })

  it('treats a media query that throws as a light desktop', () => {
    vi.stubGlobal('matchMedia', () => {
      throw new Error('not supported')
    })
    expect(applyThemeMode('system')).toBe(false)
  })
})

describe('nextThemeMode', () => {
  it('cycles light, dark, system and back to light', () => {
    const seen: ThemeMode[] = []
    let mode: ThemeMode = 'light'
    for (let i = 0; i < 3; i++) seen.push((mode = nextThemeMode(mode)))
    expect(seen).toEqual(['dark', 'system', 'light'])
  })
})
