// The agent token through the page: the OS keychain (gnome-keyring on the test bus), the
// legacy plain-text token moved out of the store file, and the store file itself.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { startAgent } from '../support/webdriver.mjs';

const ready = (s) => s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
const storeFile = (home) => join(home, 'data', 'com.brenzo.desktop-agent', 'agent-config.json');

// The keychain entry as any other program on the desktop sees it.
function keychainToken() {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'com.brenzo.desktop-agent', 'account', 'agent-token']).toString();
  } catch {
    return null; // no entry
  }
}

const run = promisify(execFile);

// Locks the login keyring through the Secret Service, as the desktop does after a while.
function lockKeyring() {
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.Lock', "['/org/freedesktop/secrets/collection/login']"]);
}

const visiblePrompts = async () =>
  (await run('xdotool', ['search', '--onlyvisible', '--classname', 'gcr-prompter']).catch(() => ({ stdout: '' }))).stdout.trim();

// Answers gnome-keyring's unlock prompt (the desktop's gcr-prompter, on the test display) as
// a person would: types the password and presses Enter, or presses Escape to refuse.
async function answerUnlockPrompt(password) {
  const deadline = Date.now() + 30000;
  while (!(await visiblePrompts())) {
    if (Date.now() > deadline) throw new Error('no unlock prompt appeared');
    await new Promise((r) => setTimeout(r, 200));
  }
  await new Promise((r) => setTimeout(r, 500)); // the dialog takes the keyboard once it is shown
  if (password === null) await run('xdotool', ['key', 'Escape']);
  else await run('xdotool', ['type', '--delay', '20', password]).then(() => run('xdotool', ['key', 'Return']));
  while (await visiblePrompts()) {
    if (Date.now() > deadline) throw new Error('the unlock prompt did not close');
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function waitUntil(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('the token goes into the OS keychain and out again', async () => {
  const s = await startAgent();
  try {
    await ready(s);
    // Let the page finish its own start (it clears a token that has no session) first.
    await s.waitFor(`document.getElementById('agent-email')`);
    assert.deepEqual(await s.invoke('save_agent_token', { token: 'tok-e2e-1' }), { ok: { persisted: true, warning: null } });
    assert.equal(keychainToken(), 'tok-e2e-1');
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: 'tok-e2e-1', warning: null } });
    assert.deepEqual(await s.invoke('clear_agent_token'), { ok: null });
    assert.equal(keychainToken(), null);
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: null, warning: null } });
    assert.match((await s.invoke('save_agent_token', {})).err, /^invalid args `token` for command `save_agent_token`: /);
  } finally {
    await s.close();
  }
});

test('a locked keychain is unlocked through the desktop prompt, and a refused prompt fails the delete', async () => {
  const s = await startAgent();
  try {
    await ready(s);
    await s.waitFor(`document.getElementById('agent-email')`);
    assert.deepEqual(await s.invoke('save_agent_token', { token: 'tok-older' }), { ok: { persisted: true, warning: null } });
    lockKeyring();
    // Sign-out while the keychain is locked: the prompt shows; refused, the delete fails.
    const refused = s.invoke('clear_agent_token');
    await answerUnlockPrompt(null);
    assert.deepEqual(await refused, { err: 'could not delete from the OS keychain: the keychain is locked and was not unlocked' });
    // A sign-in on the still locked keychain: unlocked through the prompt, the new token replaces the old one.
    const saved = s.invoke('save_agent_token', { token: 'tok-newer' });
    await answerUnlockPrompt('testpass');
    assert.deepEqual(await saved, { ok: { persisted: true, warning: null } });
    assert.equal(keychainToken(), 'tok-newer');
    assert.deepEqual(await s.invoke('clear_agent_token'), { ok: null });
    assert.equal(keychainToken(), null);
  } finally {
    await s.close();
  }
});

test('a legacy token in the store file moves into the keychain at start', async () => {
  const home = mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
  mkdirSync(join(home, 'data', 'com.brenzo.desktop-agent'), { recursive: true });
  // A server that refuses at once: the page restores the session offline and keeps the token.
  const session = { serverUrl: 'http://127.0.0.1:9', tenantId: 't-1', agentId: 'a-1' };
  writeFileSync(storeFile(home), JSON.stringify({ themeMode: 'dark', session: { ...session, apiToken: 'legacy-tok' } }));
  const s = await startAgent({ home });
  try {
    await ready(s);
    await waitUntil(() => !/apiToken/.test(readFileSync(storeFile(home), 'utf8')), 'the store file is rewritten').catch((e) => {
      throw new Error(`${e.message}; agent said:\n${s.log().split('\n').filter((l) => l.startsWith('[')).slice(-20).join('\n')}`);
    });
    assert.equal(keychainToken(), 'legacy-tok');
    const stored = JSON.parse(readFileSync(storeFile(home), 'utf8'));
    assert.equal(stored.themeMode, 'dark');
    assert.deepEqual(stored.session, session);
    assert.equal(statSync(storeFile(home)).mode & 0o777, 0o600);
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: 'legacy-tok', warning: null } });
    await s.invoke('clear_agent_token');
  } finally {
    await s.close();
  }
});

// A store file the agent cannot read back, present at start: the agent starts, the file is
// moved aside with one line, and the token commands answer as they always do.
for (const [what, content] of [
  ['a session nested 100,000 deep', `{"themeMode":"dark","session":${'['.repeat(100000)}${']'.repeat(100000)}}`],
  ['a number beyond double', '{"themeMode":"dark","session":{"agentId":"a-1","apiToken":"legacy-tok","n":1e400}}'],
]) {
  test(`a store file holding ${what} is moved aside at start and tokens still load`, async () => {
    const home = mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
    const dataDir = join(home, 'data', 'com.brenzo.desktop-agent');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(storeFile(home), content);
    const s = await startAgent({ home });
    try {
      await ready(s);
      await s.waitFor(`document.getElementById('agent-email')`);
      assert.deepEqual(await s.invoke('save_agent_token', { token: 'tok-after-start' }), { ok: { persisted: true, warning: null } });
      assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token: 'tok-after-start', warning: null } });
      const aside = readdirSync(dataDir).filter((n) => n.startsWith('agent-config.json.corrupt-'));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(dataDir, aside[0]), 'utf8'), content);
      assert.ok(!existsSync(storeFile(home)) || !readFileSync(storeFile(home), 'utf8').includes('legacy-tok'));
      const lines = s.log().split('\n');
      assert.equal(lines.filter((l) => l.startsWith('[store] ')).length, 1, s.log());
      assert.ok(!/panicked/.test(s.log()), s.log());
      await s.invoke('clear_agent_token');
    } finally {
      await s.close();
    }
  });
}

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
    // The agent's own activity database beside it is no store: refused, left where it is.
    const queue = join(s.home, 'data', 'com.brenzo.desktop-agent', 'activity-queue.sqlite3');
    assert.ok(existsSync(queue));
    assert.deepEqual(await s.invoke('plugin:store|load', { path: 'activity-queue.sqlite3' }), {
      err: 'store path `activity-queue.sqlite3` must name a .json file',
    });
    assert.ok(existsSync(queue));
  } finally {
    await s.close();
  }
});
