import { describe, expect, it } from 'vitest'
import { applyServerTheme, buildThemeCss, resolveTheme, sanitizeThemeTokens } from './serverTheme'
import { findPreset } from './presets'
import { flushPromises, installFakeFetch, jsonResponse } from '../testing/fakes'

const element = () => document.getElementById('platform-theme')

describe('sanitizeThemeTokens', () => {
  it.each<[string, unknown, Record<string, string>]>([
    ['nothing', undefined, {}],
    ['null', null, {}],
    ['a text', '200 50% 40%', {}],
    ['a valid token, trimmed', { primary: '  200 50% 40% ' }, { primary: '200 50% 40%' }],
    ['decimals and inner white space kept as sent', { ring: '38.2  50.5%\t39.6%' }, { ring: '38.2  50.5%\t39.6%' }],
    ['no range check', { x: '999 999% 999%' }, { x: '999 999% 999%' }],
    ['a capital letter in the name', { Primary: '1 1% 1%' }, {}],
    ['an underscore in the name', { __proto__x: '1 1% 1%' }, {}],
    ['a name of 41 characters', { ['a'.repeat(41)]: '1 1% 1%' }, {}],
    ['a name of 40 characters', { ['a'.repeat(40)]: '1 1% 1%' }, { ['a'.repeat(40)]: '1 1% 1%' }],
    ['a colour name', { ring: 'red' }, {}],
    ['a hsl() wrapper', { ring: 'hsl(1 1% 1%)' }, {}],
    ['a missing percent sign', { ring: '1 1 1%' }, {}],
    ['four digits', { ring: '1000 1% 1%' }, {}],
    ['a number value', { ring: 5 }, {}],
    ['an attempt to leave the rule', { ring: '1 1% 1%;}body{display:none' }, {}],
    ['a name that would close the rule', { 'a}b': '1 1% 1%' }, {}],
  ])('%s', (_label, input, expected) => {
    expect(sanitizeThemeTokens(input)).toEqual(expected)
  })

  it('keeps the server order', () => {
    expect(Object.keys(sanitizeThemeTokens({ b: '1 1% 1%', a: '2 2% 2%', c: '3 3% 3%' }))).toEqual(['b', 'a', 'c'])
  })
})

describe('resolveTheme and buildThemeCss', () => {
  it('version 3 with navy-gold gives its light and dark sets and no radius rule', () => {
    const preset = findPreset('navy-gold')
    const css = buildThemeCss(resolveTheme('navy-gold', { version: 3, presetId: 'navy-gold' }))
    const decl = (set: Record<string, string>) => Object.entries(set).map(([n, v]) => `--${n}:${v};`).join('')
    expect(css).toBe(`html:root:not(.dark){${decl(preset.light)}}html.dark{${decl(preset.dark)}}`)
    expect(css).toContain('--primary:210 38% 29%;')
    expect(css).toContain('--background:222 42% 7%;')
    expect(css).not.toContain('--radius')
  })

  it('an unknown preset with radius and a mixed light set keeps only the valid token', () => {
    const theme = {
      version: 1,
      presetId: 'no-such-preset',
      radius: '0.5rem',
      light: { primary: ' 200 50% 40% ', Primary: '1 1% 1%', ring: 'red' },
    }
    const resolved = resolveTheme('no-such-preset', theme)
    expect(resolved.presetId).toBe('meridian-pulse')
    expect(buildThemeCss(resolved)).toBe('html:root{--radius:0.5rem;}html:root:not(.dark){--primary:200 50% 40%;}')
  })

  it.each([
    ['12px', undefined],
    ['10rem', undefined],
    ['1.125rem', '1.125rem'],
    ['1.1255rem', undefined],
    ['.5rem', undefined],
    [' 1rem', undefined],
    [2, undefined],
  ])('radius %j resolves to %s', (radius, expected) => {
    expect(resolveTheme('', { radius }).radius).toBe(expected)
  })

  it('lays server tokens over the preset: replaced in place, new ones after', () => {
    const resolved = resolveTheme('deep-gold-navigation', { light: { 'brand-x': '1 1% 1%', 'nav-hover': '2 2% 2%' } })
    const names = Object.keys(resolved.light)
    expect(names.slice(0, 14)).toEqual(Object.keys(findPreset('deep-gold-navigation').light))
    expect(names.at(-1)).toBe('brand-x')
    expect(resolved.light['nav-hover']).toBe('2 2% 2%')
  })

  it('is empty for the base preset without server tokens', () => {
    expect(buildThemeCss(resolveTheme('meridian-pulse', { version: 1 }))).toBe('')
  })

  it('drops invalid tokens that reach it directly', () => {
    expect(buildThemeCss({ presetId: 'x', light: { ok: '1 1% 1%', 'bad;': '1 1% 1%' }, dark: { ok: 'x}' } })).toBe('html:root:not(.dark){--ok:1 1% 1%;}')
  })
})

describe('applyServerTheme', () => {
  it('fetches the theme from the base address without headers and writes the style element', async () => {
    const { requests } = installFakeFetch(() => jsonResponse({ version: 3, presetId: 'navy-gold' }))
    await applyServerTheme('https://org.example.com/prefix')
    expect(requests).toHaveLength(1)
    expect(requests[0]!.url).toBe('https://org.example.com/prefix/api/v1/mobile/theme')
    expect(requests[0]!.init.headers).toBeUndefined()
    const style = element()!
    expect(style.tagName).toBe('STYLE')
    expect(style.getAttribute('data-version')).toBe('3')
    expect(style.textContent).toBe(buildThemeCss(resolveTheme('navy-gold', {})))
    expect(document.head.lastElementChild).toBe(style)
  })

  it('reuses the one element for later themes', async () => {
    let theme: unknown = { version: 1, presetId: 'evergreen' }
    installFakeFetch(() => jsonResponse(theme))
    await applyServerTheme('https://s.test')
    theme = { version: 'v2', presetId: 'aurora-indigo' }
    await applyServerTheme('https://s.test')
    expect(document.querySelectorAll('#platform-theme')).toHaveLength(1)
    expect(element()!.getAttribute('data-version')).toBe('v2')
    expect(element()!.textContent).toContain('--primary:243 75% 59%;')
  })

  it.each<[string, () => Response | Promise<Response>, boolean]>([
    ['an empty object removes it', () => jsonResponse({}), false],
    ['version 0 removes it', () => jsonResponse({ version: 0, presetId: 'evergreen' }), false],
    ['a number body removes it', () => jsonResponse(7), false],
    ['a list body removes it', () => jsonResponse([{ version: 2 }]), false],
    ['status 500 keeps it', () => jsonResponse({ version: 9 }, 500), true],
    ['a body that is not JSON keeps it', () => new Response('<html>'), true],
    ['JSON null keeps it', () => new Response('null'), true],
    ['no connection keeps it', () => Promise.reject(new TypeError('Load failed')), true],
  ])('after a theme was applied, %s', async (_label, answer, kept) => {
    let next: () => Response | Promise<Response> = () => jsonResponse({ version: 1, presetId: 'evergreen' })
    installFakeFetch(() => next())
    await applyServerTheme('https://s.test')
    const before = element()!.textContent
    next = answer
    await expect(applyServerTheme('https://s.test')).resolves.toBeUndefined()
    await flushPromises()
    if (kept) {
      expect(element()!.textContent).toBe(before)
      expect(element()!.getAttribute('data-version')).toBe('1')
    } else {
      expect(element()).toBeNull()
    }
  })

  // A value that cannot be turned into text, as a parser other than JSON's could hand over.
  const noText = { toString: () => { throw new TypeError('no text form') } }
  /** An answer whose body reads as the given record, as it stands. */
  const answering = (record: Record<string, unknown>) => () =>
    ({ status: 200, ok: true, json: async () => record }) as unknown as Response

  it.each([
    ['presetId', { version: 2, presetId: noText }],
    ['version', { version: noText, presetId: 'navy-gold' }],
  ])('a %s without a text form changes nothing', async (_field, record) => {
    installFakeFetch(answering(record))
    await expect(applyServerTheme('https://s.test')).resolves.toBeUndefined()
    expect(element()).toBeNull()

    installFakeFetch(() => jsonResponse({ version: 1, presetId: 'evergreen' }))
    await applyServerTheme('https://s.test')
    const before = element()!.textContent
    installFakeFetch(answering(record))
    await applyServerTheme('https://s.test')
    expect(element()!.textContent).toBe(before)
    expect(element()!.getAttribute('data-version')).toBe('1')
  })
})
