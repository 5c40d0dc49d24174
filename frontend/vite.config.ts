/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Features } from 'lightningcss'
import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

// The page's version is the one in the package manifest of the project being
// built, read when the build starts, so the two can never drift apart.
function agentVersion(): Plugin {
  return {
    name: 'brenzo-agent-version',
    config(config) {
      const root = config.root ?? dirname(fileURLToPath(import.meta.url))
      const manifest: unknown = JSON.parse(readFileSync(resolve(root, 'package.json'), 'utf8'))
      const version = (manifest as { version?: unknown } | null)?.version
      if (typeof version !== 'string' || version === '') throw new Error(`no version in ${resolve(root, 'package.json')}`)
      return { define: { __AGENT_VERSION__: JSON.stringify(version) } }
    },
  }
}

// The page is served by the agent itself from its own scheme under a
// Content-Security-Policy that allows no inline script, so the build must
// never inject one (the module-preload polyfill would be inline).
export default defineConfig({
  base: '/',
  plugins: [agentVersion(), react(), tailwindcss()],
  server: {
    port: 1421,
    strictPort: true,
  },
  // The palette never uses light-dark(), so the minifier's stand-in for it
  // (two --lightningcss-* properties beside every color-scheme) is left out
  // and the token rules hold the tokens and nothing else.
  css: { lightningcss: { exclude: Features.LightDark } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    // A bound against a hang, not a speed target: on a loaded machine the
    // first render of a screen alone can take several seconds.
    testTimeout: 30000,
    hookTimeout: 30000,
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['./src/test-setup.ts'],
    restoreMocks: true,
    unstubGlobals: true,
  },
})
