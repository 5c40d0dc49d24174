// The desktop plugins as the page reaches them in the real agent: notifications, opening an
// address with the desktop's handler, launch at login, and the update commands with the
// shipped configuration.
import { test, before, after } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent, AGENT } from '../support/webdriver.mjs';
import { DesktopBus, until, sleep } from '../support/tray_desktop.mjs';
import { recordingHandler } from '../support/open_handler.mjs';

let bus;
let s;
let dirs;

const opened = () => dirs.opened();

before(async () => {
  bus = await DesktopBus.start({ trayHost: false });
  dirs = recordingHandler(mkdtempSync(join(tmpdir(), 'brenzo-plugins-')));
  s = await startAgent({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config } });
  await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
});

after(async () => {
  if (s) await s.close();
  bus?.stop();
});

test('the shipped configuration has no update endpoint: both update commands say so, whatever the arguments', async () => {
  for (const cmd of ['check_update', 'install_update']) {
    for (const args of [{}, { force: true, url: 'https://example.com' }]) {
      assert.deepEqual(await s.invoke(cmd, args), { err: 'Updater does not have any endpoints set.' }, cmd);
    }
  }
});

test('a notification from the page reaches the desktop', async () => {
  assert.deepEqual(await s.invoke('plugin:notification|is_permission_granted'), { ok: true });
  assert.deepEqual(await s.invoke('plugin:notification|notify', { options: { title: 'Hello', body: 'from the page' } }), { ok: null });
  await until('the notification', async () => bus.notifications().some((n) => n.summary === 'Hello'));
  const n = bus.notifications().find((x) => x.summary === 'Hello');
  assert.equal(n.body, 'from the page');
  assert.equal(n.app, 'Brenzotrak Agent');
});

test('open hands accepted addresses to the desktop handler as one argument and refuses the rest', async () => {
  const tricky = `https://example.com/?q=1&x=2;touch ${dirs.canary}$(touch ${dirs.canary})\`touch ${dirs.canary}\`|cat`;
  assert.deepEqual(await s.invoke('plugin:shell|open', { path: tricky }), { ok: null });
  // Each address starts a handler process of its own: the second waits for the first's record,
  // or the two could append in either order.
  await until('the first address', async () => opened().length >= 1);
  assert.deepEqual(await s.invoke('plugin:shell|open', { path: 'mailto:support@example.com' }), { ok: null });
  await until('both addresses', async () => opened().length >= 2);
  assert.deepEqual(opened(), [tricky, 'mailto:support@example.com']);
  assert.equal(existsSync(dirs.canary), false);

  for (const path of ['file:///etc/passwd', 'javascript:alert(1)', AGENT, 'https://x']) {
    const r = await s.invoke('plugin:shell|open', { path });
    assert.ok(r.err, `${path} is refused`);
  }
  const chosen = await s.invoke('plugin:shell|open', { path: 'https://example.com', with: '/bin/sh' });
  assert.ok(chosen.err);
  await sleep(300);
  assert.equal(opened().length, 2);
});

test('launch at login is off until the page turns it on, and the entry starts this agent', async () => {
  const entry = join(dirs.config, 'autostart', 'Brenzotrak Agent.desktop');
  assert.deepEqual(await s.invoke('plugin:autostart|is_enabled'), { ok: false });
  assert.equal(existsSync(entry), false);
  assert.deepEqual(await s.invoke('plugin:autostart|enable'), { ok: null });
  assert.deepEqual(await s.invoke('plugin:autostart|is_enabled'), { ok: true });
  assert.match(readFileSync(entry, 'utf8'), new RegExp(`^Exec="${AGENT.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"$`, 'm'));
  assert.deepEqual(await s.invoke('plugin:autostart|disable'), { ok: null });
  assert.deepEqual(await s.invoke('plugin:autostart|is_enabled'), { ok: false });
  assert.equal(existsSync(entry), false);
});
