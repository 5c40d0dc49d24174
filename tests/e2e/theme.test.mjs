// The page's theme in the real agent: the mode chosen with the theme button is kept in the store
// file, the organisation's server theme reaches the page, and "system" follows the desktop's dark
// preference as the desktop portal reports it.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { OrgServer } from '../support/org-server.mjs';
import { click, find, quickConfig, signIn, sleep, startPage, startPortal, storeFile } from '../support/flows.mjs';

const isDark = `document.documentElement.classList.contains('dark')`;
const prefersDark = `matchMedia('(prefers-color-scheme: dark)').matches`;

async function storedMode(home, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const text = existsSync(storeFile(home)) ? readFileSync(storeFile(home), 'utf8') : '';
    try {
      return { text, data: JSON.parse(text) };
    } catch {
      if (Date.now() > deadline) throw new Error(`no readable store file: ${JSON.stringify(text)}`);
      await sleep(100);
    }
  }
}

test('the theme button cycles the mode and the store file keeps it as pretty-printed JSON', async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  const s = await startPage();
  try {
    await signIn(s, server);
    await s.waitFor(`document.documentElement.getAttribute('data-theme') === 'synced'`);
    // Fresh start: "system". The button goes light, dark, system, each applied and saved.
    for (const [mode, label, dark] of [
      ['light', 'Light', false],
      ['dark', 'Dark', true],
      ['system', 'System default', null],
    ]) {
      await click(s, 'button[aria-label^="Theme: "]');
      await find(s, `button[aria-label="Theme: ${label}. Change theme"]`);
      if (dark !== null) await s.waitFor(dark ? isDark : `!${isDark}`);
      const deadline = Date.now() + 10000;
      let stored = await storedMode(s.home);
      while (stored.data.themeMode !== mode && Date.now() < deadline) {
        await sleep(100);
        stored = await storedMode(s.home);
      }
      assert.equal(stored.data.themeMode, mode);
      assert.equal(stored.text.trimEnd(), JSON.stringify(stored.data, null, 2), 'two-space indented JSON');
      assert.equal(
        await s.cmd('POST', '/execute/sync', { script: `return localStorage.getItem('themeMode');`, args: [] }),
        mode,
      );
    }
  } finally {
    await s.close();
    await server.close();
  }
});

test('a theme from the signed-in server lands in the platform-theme element', async () => {
  const server = new OrgServer();
  quickConfig(server);
  server.theme = {
    version: 3,
    presetId: 'navy-gold',
    radius: '0.5rem',
    light: { primary: ' 200 50% 40% ', Primary: '1 1% 1%', ring: 'red' },
  };
  await server.listen();
  const s = await startPage();
  try {
    await signIn(s, server);
    await server.waitForRequests('/api/v1/mobile/theme');
    await s.waitFor(`document.getElementById('platform-theme')?.getAttribute('data-version') === '3'`);
    const css = await s.cmd('POST', '/execute/sync', {
      script: `const e = document.getElementById('platform-theme');
               return {css: e.textContent, inHead: e.parentElement === document.head, count: document.querySelectorAll('#platform-theme').length};`,
      args: [],
    });
    assert.equal(css.inHead, true);
    assert.equal(css.count, 1);
    assert.ok(css.css.startsWith('html:root{--radius:0.5rem;}html:root:not(.dark){'), css.css);
    assert.ok(css.css.includes('--primary:200 50% 40%;'), 'the server token wins, trimmed');
    assert.ok(!css.css.includes('1 1% 1%') && !css.css.includes('red'), 'invalid tokens are dropped');
    assert.ok(css.css.includes('html.dark{'), 'the preset brings its dark set');
    // The tokens reach the page's computed style in both palettes: the server's own light token, and
    // the preset's dark one. From "system" the theme button gives light, then dark.
    for (const [dark, primary] of [
      [false, '200 50% 40%'],
      [true, '208 48% 64%'],
    ]) {
      await click(s, 'button[aria-label^="Theme: "]');
      await s.waitFor(dark ? isDark : `!${isDark}`);
      const computed = await s.cmd('POST', '/execute/sync', {
        script: `return getComputedStyle(document.documentElement).getPropertyValue('--primary').trim();`,
        args: [],
      });
      assert.equal(computed, primary, dark ? 'dark' : 'light');
    }
  } finally {
    await s.close();
    await server.close();
  }
});

test('in "system" mode the page follows the desktop portal\'s colour scheme, at start and on change', async () => {
  const portal = await startPortal(1); // the desktop prefers dark before the agent starts
  let s;
  try {
    s = await startPage();
    await s.waitFor(`document.documentElement.getAttribute('data-theme') === 'synced'`);
    await s.waitFor(`${isDark} && ${prefersDark}`);
    await portal.set(2); // prefer light
    await s.waitFor(`!${isDark} && !${prefersDark}`);
    assert.equal(await s.cmd('POST', '/execute/sync', { script: `return document.documentElement.style.colorScheme;`, args: [] }), 'light');
    await portal.set(1);
    await s.waitFor(`${isDark} && ${prefersDark}`);
    assert.equal(await s.cmd('POST', '/execute/sync', { script: `return document.documentElement.style.colorScheme;`, args: [] }), 'dark');
  } finally {
    await s?.close();
    await portal.stop();
  }
});
