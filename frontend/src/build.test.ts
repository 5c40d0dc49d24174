// @vitest-environment node
//
// The agent serves the built page under a Content-Security-Policy that
// refuses inline scripts, from an asset table made out of dist/. This builds
// the page into a private folder and checks the entry page's shape.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'

const root = fileURLToPath(new URL('..', import.meta.url))
let outDir = ''
let html = ''
let assets: string[] = []

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'brenzo-frontend-build-'))
  await build({ root, logLevel: 'silent', build: { outDir, emptyOutDir: true } })
  html = readFileSync(join(outDir, 'index.html'), 'utf8')
  assets = readdirSync(join(outDir, 'assets'))
}, 60000)

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true })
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
