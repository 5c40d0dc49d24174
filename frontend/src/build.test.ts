// @vitest-environment node
//
// The agent serves the built page under a Content-Security-Policy that
// refuses inline scripts, from an asset table made out of dist/. This builds
// the page into a private folder and checks what the agent will serve: the
// entry page's shape, the style sheet's token layer and the version.
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import { AGENT_VERSION } from './api/constants'
import { PAGE_TOKENS, tokenLayer, tokensRead } from './testing/tokenLayer'

const root = fileURLToPath(new URL('..', import.meta.url))
const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as { version: string }
const temporary: string[] = []
let outDir = ''
let html = ''
let assets: string[] = []

function made(prefix: string): string {
  const dir = mkdtempSync(join(tmpdir(), prefix))
  temporary.push(dir)
  return dir
}

async function buildInto(projectRoot: string): Promise<string> {
  const out = made('brenzo-frontend-build-')
  await build({ root: projectRoot, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } })
  return out
}

/** The text as a string literal of the minified bundle, whichever quotes it took. */
const literal = (text: string) => new RegExp(`[\`"']${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}[\`"']`)

const assetText = (dir: string, ext: string) => {
  const [name] = readdirSync(join(dir, 'assets')).filter((f) => f.endsWith(ext))
  return readFileSync(join(dir, 'assets', name!), 'utf8')
}

beforeAll(async () => {
  outDir = await buildInto(root)
  html = readFileSync(join(outDir, 'index.html'), 'utf8')
  assets = readdirSync(join(outDir, 'assets'))
}, 120000)

afterAll(() => {
  for (const dir of temporary) rmSync(dir, { recursive: true, force: true })
})

describe('the built entry page', () => {
  it('has the document head the agent expects', () => {
    expect(html).toMatch(/^<!doctype html>/i)
    expect(html).toContain('<html lang="en">')
    expect(html).toContain('<meta charset="UTF-8" />')
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />')
    expect(html).toContain('<title>Brenzotrak Agent</title>')
  })

  it('loads one module script and one style sheet, both with crossorigin, from hashed assets', () => {
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0])
    const links = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0])
    expect(scripts).toHaveLength(1)
    expect(scripts[0]).toMatch(/^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js">$/)
    expect(links).toHaveLength(1)
    expect(links[0]).toMatch(/^<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">$/)
    for (const tag of [...scripts, ...links]) {
      const file = /(?:src|href)="\/assets\/([^"]+)"/.exec(tag)![1]!
      expect(assets).toContain(file)
    }
  })

  it('has no inline script, no inline style and an empty root', () => {
    expect(html).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/)
    expect(html).not.toMatch(/<style\b/)
    expect(html).not.toMatch(/\sstyle=/)
    expect(html).toContain('<div id="root"></div>')
  })
})

describe('the built style sheet', () => {
  const source = readFileSync(join(root, 'src/index.css'), 'utf8')

  it('carries the token layer as written, with nothing added to its rules', () => {
    const built = tokenLayer(assetText(outDir, '.css'))
    const written = tokenLayer(source)
    expect([...built.light]).toEqual([...written.light])
    expect([...built.dark]).toEqual([...written.dark])
    expect([...built.media]).toEqual([...written.media])
  })

  it('puts the token layer after the utility rules', () => {
    const css = assetText(outDir, '.css')
    expect(tokenLayer(css).at).toBeGreaterThan(css.indexOf('@layer utilities'))
  })

  it('reads exactly the tokens the page uses', () => {
    expect(tokensRead(tokenLayer(assetText(outDir, '.css'))).sort()).toEqual([...PAGE_TOKENS].sort())
  })
})

describe('the version', () => {
  it("is the package manifest's, which is the application's", () => {
    const app = JSON.parse(readFileSync(join(root, '../config/app.json'), 'utf8')) as { version: string }
    expect(AGENT_VERSION).toBe(manifest.version)
    expect(app.version).toBe(manifest.version)
    expect(literal(manifest.version).test(assetText(outDir, '.js'))).toBe(true)
  })

  it('is taken from the manifest when the page is built', async () => {
    // The same sources under a manifest with another version.
    const project = made('brenzo-frontend-project-')
    writeFileSync(join(project, 'package.json'), JSON.stringify({ ...manifest, version: '9.8.7-probe' }))
    copyFileSync(join(root, 'index.html'), join(project, 'index.html'))
    symlinkSync(join(root, 'src'), join(project, 'src'), 'dir')
    symlinkSync(join(root, 'node_modules'), join(project, 'node_modules'), 'dir')
    expect(literal('9.8.7-probe').test(assetText(await buildInto(project), '.js'))).toBe(true)
  }, 120000)
})
