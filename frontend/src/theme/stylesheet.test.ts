import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// Read from disk: the test runner does not hand CSS modules to tests.
const css = readFileSync(fileURLToPath(new globalThis.URL('../index.css', import.meta.url).href), 'utf8')

const BASE_TOKENS = `radius champagne rich-gold deep-gold teal emerald graphite ink ivory cream navy nav nav-foreground nav-hover
nav-active nav-border navy-foreground action action-foreground action-hover action-hover-foreground premium premium-foreground
premium-hover gold gold-foreground gold-soft gold-strong teal-strong teal-soft ai ai-strong ai-soft link background surface-muted
foreground card muted muted-foreground subtle-foreground accent border border-strong input overlay primary primary-foreground
primary-hover primary-soft ring destructive destructive-foreground destructive-soft success success-soft warning warning-foreground
warning-soft info info-soft`.split(/\s+/)

const SAME_IN_BOTH = `radius champagne rich-gold deep-gold emerald graphite ink navy navy-foreground action action-foreground action-hover
action-hover-foreground premium premium-foreground premium-hover gold gold-foreground`.split(/\s+/)

function rule(selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`)
  expect(start, selector).toBeGreaterThanOrEqual(0)
  const body = css.slice(start + selector.length + 2, css.indexOf('}', start))
  return new Map([...body.matchAll(/(--[a-z0-9-]+|color-scheme)\s*:\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]))
}

describe('the token layer of the style sheet', () => {
  const light = rule(':root')
  const dark = rule('.dark')
  const media = rule(':root:not([data-theme])')

  it('defines the 61 base tokens in order, and a light colour scheme', () => {
    expect([...light.keys()]).toEqual([...BASE_TOKENS.map((t) => `--${t}`), 'color-scheme'])
    expect(light.get('color-scheme')).toBe('light')
  })

  it('redefines the 43 others for dark and keeps the brand constants', () => {
    const expected = BASE_TOKENS.filter((t) => !SAME_IN_BOTH.includes(t)).map((t) => `--${t}`)
    expect(expected).toHaveLength(43)
    expect([...dark.keys()]).toEqual([...expected, 'color-scheme'])
    expect(dark.get('color-scheme')).toBe('dark')
  })

  it('follows a dark desktop with exactly the dark values until the page takes over', () => {
    expect(css).toMatch(/@media \(prefers-color-scheme: dark\) \{\s*:root:not\(\[data-theme\]\) \{/)
    expect([...media.entries()]).toEqual([...dark.entries()])
  })

  it.each([
    ['background', '60 18% 97%', '40 6% 10%'],
    ['foreground', '210 10% 23%', '40 33% 95%'],
    ['card', '0 0% 100%', '40 5% 14%'],
    ['border', '222 25% 92%', '40 5% 24%'],
    ['primary', '39 54% 31%', '41 56% 63%'],
    ['ring', '38.2 50.5% 39.6%', '41 56% 63%'],
    ['action', '41 56% 63%', undefined],
    ['champagne', '41 56% 63%', undefined],
    ['success', '161 84% 27%', '160 76% 41%'],
    ['destructive', '0 68% 46%', '0 80% 70%'],
    ['overlay', '0 0% 8%', '0 0% 3%'],
    ['nav', '0 0% 100%', '40 5% 12%'],
  ])('%s is %s light and %s dark', (token, lightValue, darkValue) => {
    expect(light.get(`--${token}`)).toBe(lightValue)
    expect(dark.get(`--${token}`)).toBe(darkValue)
  })

  it('uses HSL triples for every colour and .625rem for the radius', () => {
    expect(light.get('--radius')).toBe('.625rem')
    for (const [name, value] of [...light, ...dark]) {
      if (name === '--radius' || name === 'color-scheme') continue
      expect(value, name).toMatch(/^\d{1,3}(\.\d+)? \d{1,3}(\.\d+)?% \d{1,3}(\.\d+)?%$/)
    }
  })
})
