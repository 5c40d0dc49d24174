// The agent token through the page: the OS keychain (gnome-keyring on the test bus), the
// legacy plain-text token moved out of the store file, and the store file itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent } from '../support/webdriver.mjs';

const ready = (s) => s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
const storeFile = (home) => join(home, 'data', 'com.brenzo.desktop-agent', 'agent-config.json');

test('a token saved by one agent is loaded by the next and cleared', async () => {
  let s = await startAgent();
  try {
    await ready(s);
    assert.deepEqual(await s.invoke('save_agent_token', { token: 'tok-e2e-1' }), { ok: { persisted: true, warning: null } });
  } finally {
    await s.close();
  }
  s = await startAgent();
  try {
    await ready(s);
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: 'tok-e2e-1', warning: null } });
    assert.deepEqual(await s.invoke('clear_agent_token'), { ok: null });
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: null, warning: null } });
    assert.match((await s.invoke('save_agent_token', {})).err, /^invalid args `token` for command `save_agent_token`: /);
  } finally {
    await s.close();
  }
});

test('a legacy token in the store file moves into the keychain', async () => {
  const home = mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
  mkdirSync(join(home, 'data', 'com.brenzo.desktop-agent'), { recursive: true });
  writeFileSync(
    storeFile(home),
    JSON.stringify({ themeMode: 'dark', session: { serverUrl: 'https://tracking.company.com', apiToken: 'legacy-tok', agentId: 'a-1' } }),
  );
  const s = await startAgent({ home });
  try {
    await ready(s);
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: 'legacy-tok', warning: null } });
    const text = readFileSync(storeFile(home), 'utf8');
    assert.doesNotMatch(text, /legacy-tok|apiToken/);
    const stored = JSON.parse(text);
    assert.equal(stored.themeMode, 'dark');
    assert.deepEqual(stored.session, { serverUrl: 'https://tracking.company.com', agentId: 'a-1' });
    assert.equal(statSync(storeFile(home)).mode & 0o777, 0o600);
    await s.invoke('clear_agent_token');
  } finally {
    await s.close();
  }
});

test('the page keeps its settings in the store file, pretty-printed', async () => {
  const s = await startAgent();
  try {
    await ready(s);
    const rid = (await s.invoke('plugin:store|load', { path: 'agent-config.json' })).ok;
    assert.equal(typeof rid, 'number');
    assert.deepEqual(await s.invoke('plugin:store|set', { rid, key: 'themeMode', value: 'light' }), { ok: null });
    assert.deepEqual(await s.invoke('plugin:store|save', { rid }), { ok: null });
    assert.equal(readFileSync(storeFile(s.home), 'utf8').trim(), '{\n  "themeMode": "light"\n}');
    assert.deepEqual(await s.invoke('plugin:store|get', { rid, key: 'themeMode' }), { ok: ['light', true] });
    assert.match((await s.invoke('plugin:store|load', { path: '../escape.json' })).err, /.+/);
  } finally {
    await s.close();
  }
});
