import { describe, expect, it } from 'vitest'
import { findPreset, THEME_PRESETS } from './presets'

describe('THEME_PRESETS', () => {
  it('holds the five presets in order with their override counts', () => {
    expect(THEME_PRESETS.map((p) => [p.id, p.name, Object.keys(p.light).length, Object.keys(p.dark).length])).toEqual([
      ['meridian-pulse', 'Meridian Pulse', 0, 0],
      ['deep-gold-navigation', 'Deep Gold Navigation', 14, 14],
      ['navy-gold', 'Navy & Gold', 50, 49],
      ['aurora-indigo', 'Aurora Indigo', 51, 55],
      ['evergreen', 'Evergreen', 36, 42],
    ])
  })

  it.each([
    ['deep-gold-navigation', 'light', 'nav', '38.6 51.8% 38.2%'],
    ['deep-gold-navigation', 'dark', 'nav', '38.6 51.8% 38.2%'],
    ['deep-gold-navigation', 'light', 'nav-foreground', '0 0% 100%'],
    ['deep-gold-navigation', 'dark', 'nav-foreground', '0 0% 100%'],
    ['navy-gold', 'light', 'primary', '210 38% 29%'],
    ['navy-gold', 'dark', 'primary', '208 48% 64%'],
    ['navy-gold', 'dark', 'background', '222 42% 7%'],
    ['aurora-indigo', 'light', 'primary', '243 75% 59%'],
    ['aurora-indigo', 'dark', 'action', '243 100% 68%'],
    ['evergreen', 'light', 'primary', '152 82% 24%'],
    ['evergreen', 'dark', 'background', '152 12% 9%'],
  ] as const)('%s %s %s is %s', (id, set, token, value) => {
    expect(findPreset(id)[set][token]).toBe(value)
  })

  it('overrides only navigation and side-bar tokens in deep-gold-navigation', () => {
    for (const name of Object.keys(findPreset('deep-gold-navigation').light)) expect(name).toMatch(/^(nav|sidebar)/)
  })

  it('uses only HSL triples, and 60 token names across all sets', () => {
    const names = new Set<string>()
    for (const preset of THEME_PRESETS) {
      for (const set of [preset.light, preset.dark]) {
        for (const [name, value] of Object.entries(set)) {
          names.add(name)
          expect(value, `${preset.id} ${name}`).toMatch(/^\d{1,3}(\.\d+)? \d{1,3}(\.\d+)?% \d{1,3}(\.\d+)?%$/)
        }
      }
    }
    expect(names.size).toBe(60)
  })
})

describe('findPreset', () => {
  it.each([
    ['evergreen', 'evergreen'],
    ['Evergreen', 'meridian-pulse'],
    ['', 'meridian-pulse'],
    ['navy-gold ', 'meridian-pulse'],
  ])('%j gives %s', (id, expected) => {
    expect(findPreset(id).id).toBe(expected)
  })
})
