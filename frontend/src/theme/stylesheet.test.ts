import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { BASE_TOKENS, SAME_IN_BOTH, tokenLayer } from '../testing/tokenLayer'

// Read from disk: the test runner does not hand CSS modules to tests.
const css = readFileSync(fileURLToPath(new globalThis.URL('../index.css', import.meta.url).href), 'utf8')

describe('the token layer of the style sheet', () => {
  const { light, dark, media } = tokenLayer(css)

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
