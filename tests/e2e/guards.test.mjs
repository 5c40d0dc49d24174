// The close guard, the tray and the quit guard in the real agent: its own session bus with a
// tray host and a notification daemon, the window closed as a window manager does, the tray
// menu read and clicked over D-Bus as a tray host does.
import { test, before, after } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent, AGENT } from '../support/webdriver.mjs';
import { DesktopBus, WM_DELETE, childPids, processEnded, until, sleep } from '../support/tray_desktop.mjs';

const run = promisify(execFile);
const TITLE = 'Brenzotrak Agent';
const QUIT_BODY = 'Cannot quit while tracking is active. Please stop tracking first.';

let bus;
let s;
let agentPid;
let item;

// Events that reached the page's dispatcher since the last call.
const takeEvents = () =>
  s.run(`const seen = window.__seenEvents.splice(0); done(seen);`);

before(async () => {
  bus = await DesktopBus.start();
  s = await startAgent({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await s.waitFor(`document.readyState === 'complete' && window.__brenzoEvents`);
  await s.run(`
    window.__seenEvents = [];
    const real = window.__brenzoEvents.dispatch;
    window.__brenzoEvents.dispatch = (name, payload) => { window.__seenEvents.push([name, payload]); return real(name, payload); };
    done(true);`);
  agentPid = childPids(s.driver.pid)[0];
  assert.ok(agentPid, 'the agent runs under the driver');
  item = await bus.trayItem();
});

after(async () => {
  if (s) await s.close();
  bus?.stop();
});

test('the tray icon registers with the host and its menu holds Show Window and Quit Brenzotrak', async () => {
  const entries = await bus.trayMenu(item);
  assert.deepEqual(entries.map((e) => [e.label, e.type]), [
    ['Show Window', 'standard'],
    ['Quit Brenzotrak', 'standard'],
  ]);
});

test('with tracking on, a window manager close is refused and the page hears of each attempt', async () => {
  assert.deepEqual(await s.invoke('set_tracking', { tracking: true }), { ok: null });
  await takeEvents();
  for (let attempt = 1; attempt <= 2; attempt++) {
    await run(WM_DELETE, [TITLE, String(agentPid)], { timeout: 20000 });
    await s.waitFor(`window.__seenEvents.length >= 1`);
    await sleep(300); // a second event for the same attempt would arrive within this
    assert.deepEqual(await takeEvents(), [['close-requested-while-tracking', null]], `attempt ${attempt}`);
  }
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: true });
  assert.equal(processEnded(agentPid), false);
});

test("with tracking on, the page's own close goes through the same guard", async () => {
  await takeEvents();
  assert.deepEqual(await s.invoke('plugin:window|close'), { ok: null });
  await s.waitFor(`window.__seenEvents.length >= 1`);
  assert.deepEqual(await takeEvents(), [['close-requested-while-tracking', null]]);
  assert.deepEqual(await s.invoke('is_tracking_active'), { ok: true });
});

test("with tracking on, the page's window.close() is a close request like any other", async () => {
  await takeEvents();
  await s.cmd('POST', '/execute/sync', { script: 'window.close(); return true;', args: [] });
  await s.waitFor(`window.__seenEvents.length >= 1`);
  assert.deepEqual(await takeEvents(), [['close-requested-while-tracking', null]]);
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: true });
  assert.equal(processEnded(agentPid), false);
});

test('with tracking on, tray quit keeps running, notifies once and brings the hidden window back', async () => {
  assert.deepEqual(await s.invoke('plugin:window|hide'), { ok: null });
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: false });
  const before = bus.notifications().length;
  await bus.clickTray(item, 'Quit Brenzotrak');
  await until('the quit notification', async () => bus.notifications().length > before);
  await s.waitFor(`document.visibilityState === 'visible'`);
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: true });
  await sleep(300);
  const sent = bus.notifications().slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].summary, 'Brenzotrak Agent');
  assert.equal(sent[0].body, QUIT_BODY);
  assert.equal(sent[0].icon, '');
  assert.equal(sent[0].actions, '[]');
  assert.equal(sent[0].timeout, -1);
  assert.equal(processEnded(agentPid), false);
  assert.deepEqual(await s.invoke('is_tracking_active'), { ok: true });
});

test('tray Show Window brings a hidden window back', async () => {
  assert.deepEqual(await s.invoke('plugin:window|hide'), { ok: null });
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: false });
  await bus.clickTray(item, 'Show Window');
  await s.waitFor(`document.visibilityState === 'visible'`);
  assert.deepEqual(await s.invoke('plugin:window|is_visible'), { ok: true });
});

test('with tracking off, a window manager close ends the agent', async () => {
  assert.deepEqual(await s.invoke('set_tracking', { tracking: false }), { ok: null });
  await run(WM_DELETE, [TITLE, String(agentPid)], { timeout: 20000 });
  await until('the agent to end', async () => processEnded(agentPid), 20000);
});

test('with tracking off, tray quit ends the agent with status 0', async () => {
  // Tracking starts off, so the agent runs here without a driver and its exit status is ours to see.
  const home = mkdtempSync(join(tmpdir(), 'brenzo-quit-'));
  const agent = spawn(AGENT, [], {
    env: { ...bus.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'), NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  agent.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => agent.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    const own = await bus.trayItem();
    await bus.clickTray(own, 'Quit Brenzotrak', { mayEnd: true });
    const result = await Promise.race([exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(result, { code: 0, signal: null }, stderr);
  } finally {
    agent.kill('SIGKILL');
  }
});
