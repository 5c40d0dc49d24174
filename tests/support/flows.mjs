// Helpers for the end-to-end flows: driving the page like a user (WebDriver element clicks and
// typing), the desktop portal stand-in, and watching the agent's process.
import { spawn, execFile } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { OrgServer } from './org-server.mjs';
import { waitingFor } from './waiting.mjs';
import { running, startAgent } from './webdriver.mjs';

export { childPids, running } from './webdriver.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'; // the W3C web element key

export const SESSION_ENDED = 'Your session has ended. Sign in again to resume tracking.';
export const storeFile = (home) => join(home, 'data', 'com.brenzo.desktop-agent', 'agent-config.json');

// Starts the agent and waits until our page has loaded.
export async function startPage(opts = {}) {
  const s = await startAgent(opts);
  try {
    await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
    await s.waitFor(`document.querySelector('#root') && document.querySelector('#root').children.length > 0`);
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

// Finds one element (CSS selector, or an XPath when it starts with "/"), waiting a bounded time.
export async function find(s, selector, timeoutMs = 15000) {
  const using = selector.startsWith('/') ? 'xpath' : 'css selector';
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const el = await s.cmd('POST', '/element', { using, value: selector });
      return el[ELEMENT];
    } catch (e) {
      if (Date.now() > deadline) throw new Error(`no element ${selector}: ${e.message}`);
      await sleep(100);
    }
  }
}

export async function click(s, selector) {
  const id = await find(s, selector);
  await s.cmd('POST', `/element/${id}/click`, {});
}

export async function type(s, selector, text) {
  const id = await find(s, selector);
  await s.cmd('POST', `/element/${id}/clear`, {});
  await s.cmd('POST', `/element/${id}/value`, { text });
}

export const button = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;

// The element's rendered text (innerText), once it exists.
export async function text(s, selector) {
  await find(s, selector);
  return s.cmd('POST', '/execute/sync', { script: 'return document.querySelector(arguments[0]).innerText;', args: [selector] });
}

// True once every animation that ends has ended (the pulse dots run for ever).
export const ANIMATIONS_SETTLED = `document.getAnimations().every((a) =>
  a.effect?.getComputedTiming().iterations === Infinity || a.playState === 'finished')`;

export async function pageText(s) {
  return s.cmd('POST', '/execute/sync', { script: 'return document.body.innerText;', args: [] });
}

export async function waitForText(s, wanted, timeoutMs = 15000) {
  await s.waitFor(`document.body.innerText.includes(${JSON.stringify(wanted)})`, timeoutMs);
}

// Fills the first sign-in step and submits it.
export async function submitCredentials(s, serverUrl, email, password) {
  await find(s, '#agent-email');
  if (!(await s.cmd('POST', '/execute/sync', { script: `return !!document.querySelector('#agent-server');`, args: [] }))) {
    await click(s, '//button[@aria-controls]');
  }
  await type(s, '#agent-server', serverUrl);
  await type(s, '#agent-email', email);
  await type(s, '#agent-password', password);
  await click(s, button('Sign in'));
}

// Signs in as the organisation server's default user and waits for the tracking screen.
export async function signIn(s, server, user = server.users[0]) {
  await submitCredentials(s, server.url, user.email, user.password);
  await find(s, 'button[aria-label="Start tracking"], button[aria-label="Stop tracking"]', 20000);
}

// The user moves the mouse: the X server's idle time starts again from 0, so the agent's samples
// are not idle however long the display has been left alone by the tests before.
export function userActive() {
  return new Promise((resolve, reject) =>
    execFile('xdotool', ['mousemove_relative', '--', '1', '1', 'mousemove_relative', '--', '-1', '-1'], { timeout: 5000 },
      (err) => (err ? reject(err) : resolve())));
}

// An X window made active as a window manager would, with the user at it; closed when the test ends.
export async function activeWindow(wmClass, title) {
  const proc = spawn('/usr/bin/python3', [join(import.meta.dirname, '../support/flows_x_window.py'), wmClass, title], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: proc.stdout });
  const id = await Promise.race([
    new Promise((r) => lines.once('line', r)),
    new Promise((_, rej) => setTimeout(() => rej(new Error('no X window')), 10000)),
  ]);
  await userActive();
  return {
    id,
    async close() {
      proc.stdin.end();
      if (proc.exitCode === null) await waitingFor(`the X window ${wmClass} closing`, new Promise((r) => proc.once('exit', r)));
    },
  };
}

// The portal stand-in on the test's session bus, answering the appearance setting.
export async function startPortal(colorScheme) {
  const template = join(import.meta.dirname, 'flows_portal_settings.py');
  const proc = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '--template', template, '-p',
    JSON.stringify({ 'color-scheme': colorScheme })], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const portal = {
    set: (value) => gdbusCall('local.test.PortalControl.SetColorScheme', [String(value)]),
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill();
      await new Promise((r) => proc.once('exit', r));
    },
  };
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      await gdbusCall('org.freedesktop.portal.Settings.ReadOne', ['org.freedesktop.appearance', 'color-scheme']);
      return portal;
    } catch {
      if (proc.exitCode !== null || Date.now() > deadline) {
        await portal.stop();
        throw new Error(`the portal stand-in did not start: ${log}`);
      }
      await sleep(100);
    }
  }
}

function gdbusCall(method, args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', '--dest', 'org.freedesktop.portal.Desktop', '--object-path',
      '/org/freedesktop/portal/desktop', '--method', method, ...args], { timeout: 5000 },
    (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

// The agent is the web driver's child that runs our binary.
export function agentPid(s) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === s.driver.pid && stat.includes('(brenzotrak-agen')) return Number(entry);
    } catch {}
  }
  return undefined;
}

export async function waitGone(pid, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (running(pid)) {
    if (Date.now() > deadline) throw new Error(`agent ${pid} still running`);
    await sleep(50);
  }
}

// One activity record of a writer's window titled `title`, as the page queues them.
export const writerRecord = (title) => ({
  event_type: 'app_usage',
  app_name: 'writer',
  window_title: title,
  url: null,
  duration_seconds: 10,
  timestamp: '2026-12-14T09:00:00.000Z',
  metadata: null,
});

// Waits until `check` answers true, checking every 50 ms; throws, naming `what`, past the limit.
export async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A listening organisation server that takes a batch every 5 s and no screenshots.
export async function uploadingServer() {
  const server = new OrgServer();
  server.config.activitySyncIntervalSeconds = 5;
  server.config.heartbeatIntervalSeconds = 5;
  server.config.screenshotsEnabled = false;
  await server.listen();
  return server;
}

// A fresh organisation server answers quickly: short upload periods keep the tests short,
// and no screenshots are taken unless a test asks for them.
export function quickConfig(server) {
  server.config.activitySyncIntervalSeconds = 5;
  server.config.heartbeatIntervalSeconds = 30;
  server.config.screenshotsEnabled = false;
}
