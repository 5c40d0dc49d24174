// The two screens and their dialogs in the real agent, in one palette, walked through the states a
// user meets: the texts as rendered, every control inside the window and clear of the others at
// 380x640 and at 360x560, an accessibility checker (axe-core) run in the page over each state, and
// the modal dialogs keeping the keyboard to themselves. The agent runs without a keychain, so the
// token-storage warning shows throughout. One test file a palette (screens_light, screens_dark),
// each well within the runner's time for a file.
import { test } from './e2e_test.mjs';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { OrgServer } from './org-server.mjs';
import { AGENT } from './webdriver.mjs';
import { activeWindow, ANIMATIONS_SETTLED, click, find, quickConfig, signIn, sleep, startPage, storeFile, submitCredentials, waitForText } from './flows.mjs';

const ARTIFACTS = join(dirname(AGENT), 'test-artifacts');
const AXE_SOURCE = readFileSync(join(import.meta.dirname, '../../frontend/node_modules/axe-core/axe.min.js'), 'utf8');
const SIZES = [
  [380, 640],
  [360, 560],
];
const SYNC = '/api/v1/agent/sync';
const PAGE_TITLE = 'Install guide https://docs.example.org/guide/install - Mozilla Firefox';
const TOKEN_WARNING =
  'Secure credential storage is unavailable on this computer, so your sign-in is kept for this session only. You will need to sign in again after the agent restarts.';
const UPDATE_DIALOG = '[role="dialog"][aria-labelledby="update-title"]';
const CLOSE_WARNING = '[role="alertdialog"][aria-labelledby="close-warning-title"]';
const TAB = '\uE004';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';

const exec = (s, script, ...args) => s.cmd('POST', '/execute/sync', { script, args });

// What is wrong with the layout: a control (or status element) outside the window, or over another.
// A control inside a scrolling area counts as inside when the area itself is inside the window.
const LAYOUT_PROBLEMS = `
  const vw = innerWidth, vh = innerHeight, problems = [];
  const label = (el) => (el.getAttribute('aria-label') || el.innerText || el.id || el.tagName).trim().replace(/\\s+/g, ' ').slice(0, 50);
  const scroller = (el) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
    }
    return null;
  };
  // An input's text area is its content box: a button may sit in its padding (the password's eye).
  const box = (el) => {
    const r = el.getBoundingClientRect();
    if (!el.matches('input')) return r;
    const cs = getComputedStyle(el), px = (p) => parseFloat(cs[p]) || 0;
    return { left: r.left + px('paddingLeft') + px('borderLeftWidth'), right: r.right - px('paddingRight') - px('borderRightWidth'),
      top: r.top + px('paddingTop') + px('borderTopWidth'), bottom: r.bottom - px('paddingBottom') - px('borderBottomWidth') };
  };
  const shown = (r, clip) => clip
    ? { left: Math.max(r.left, clip.left), top: Math.max(r.top, clip.top), right: Math.min(r.right, clip.right), bottom: Math.min(r.bottom, clip.bottom) }
    : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  const items = [...document.querySelectorAll('button, input, select, textarea, a[href], [role="status"], [role="alert"]')]
    .filter((el) => !el.closest('[inert]') && !(el.matches('button') && el.tabIndex === -1))
    .filter((el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; })
    .map((el) => {
      const r = el.getBoundingClientRect();
      const area = scroller(el);
      const clip = area ? area.getBoundingClientRect() : null;
      return { el, name: label(el), r, clip, seen: shown(box(el), clip) };
    });
  if (document.documentElement.scrollWidth > vw) problems.push('the page is wider than the window: ' + document.documentElement.scrollWidth);
  for (const { el, name, r, clip } of items) {
    const outer = clip ?? r;
    if (outer.left < -0.5 || outer.top < -0.5 || outer.right > vw + 0.5 || outer.bottom > vh + 0.5) problems.push('outside the window: ' + name);
    if (clip && (r.left < clip.left - 0.5 || r.right > clip.right + 0.5)) problems.push('wider than its scrolling area: ' + name);
    if (el.matches('button') && el.scrollWidth > el.clientWidth + 1) problems.push('text runs out of the button: ' + name);
  }
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      const a = items[i], b = items[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.seen.right, b.seen.right) - Math.max(a.seen.left, b.seen.left);
      const h = Math.min(a.seen.bottom, b.seen.bottom) - Math.max(a.seen.top, b.seen.top);
      if (w > 0.5 && h > 0.5) problems.push('overlap: ' + a.name + ' / ' + b.name);
    }
  }
  return problems;`;

async function resize(s, [width, height]) {
  await s.cmd('POST', '/window/rect', { width, height });
  await s.waitFor(`innerWidth === ${width} && innerHeight === ${height}`, 10000);
}

// The layout at both sizes; the window is left at the first.
async function checkLayout(s, state, shots) {
  for (const size of [...SIZES].reverse()) {
    await resize(s, size);
    await s.waitFor(ANIMATIONS_SETTLED, 5000);
    assert.deepEqual(await exec(s, LAYOUT_PROBLEMS), [], `${state} at ${size.join('x')}`);
    if (shots) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const name = `${state.replace(/[^\w]+/g, '-')}-${size.join('x')}.png`;
      writeFileSync(join(ARTIFACTS, name), Buffer.from(await s.cmd('GET', '/screenshot'), 'base64'));
    }
  }
}

// axe-core's findings in the page as it stands. WebDriver runs the script as the automation session,
// outside the page's script policy, so the checker's source can be handed over as it is.
async function axeFindings(s) {
  await s.waitFor(ANIMATIONS_SETTLED, 5000);
  if ((await exec(s, 'return typeof window.axe;')) === 'undefined') {
    await exec(s, `${AXE_SOURCE}\nreturn typeof window.axe;`);
  }
  const result = await s.run(`
    axe.run(document, { resultTypes: ['violations', 'incomplete'] }).then(
      (r) => done({
        violations: r.violations.flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\\s+/g, ' '))),
        unsure: r.incomplete.filter((v) => v.id === 'color-contrast').flatMap((v) => v.nodes
          .filter((n) => !document.querySelector(n.target[0])?.closest('[inert]'))
          .map((n) => v.id + ' ' + n.target.join(' ') + ': ' + n.any.map((a) => a.message).join(' '))),
      }),
      (e) => done({ error: String(e) }));`);
  assert.equal(result.error, undefined, result.error);
  return result;
}

async function checkAccessibility(s, state) {
  const { violations, unsure } = await axeFindings(s);
  assert.deepEqual(violations, [], `${state}: axe-core violations`);
  assert.deepEqual(unsure, [], `${state}: contrast axe-core could not decide`);
}

async function check(s, state, { shots = false } = {}) {
  await checkLayout(s, state, shots);
  await checkAccessibility(s, state);
}

// The rendered text of the page (or of one element), one non-empty line per entry.
async function lines(s, selector = 'body') {
  const text = await exec(s, 'return document.querySelector(arguments[0]).innerText;', selector);
  return text.split('\n').map((l) => l.trim()).filter(Boolean);
}

function assertLines(actual, wanted, state) {
  for (const line of wanted) assert.ok(actual.includes(line), `${state}: no line ${JSON.stringify(line)} in\n${actual.join('\n')}`);
}

async function press(s, ...keys) {
  const actions = keys.flatMap((k) => (Array.isArray(k)
    ? [...k.map((v) => ({ type: 'keyDown', value: v })), ...[...k].reverse().map((v) => ({ type: 'keyUp', value: v }))]
    : [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]));
  await s.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

const focused = (s) =>
  exec(s, `const a = document.activeElement; return a ? (a.getAttribute('aria-label') || a.innerText || a.tagName).trim() : null;`);

// Tabs forward through the dialog's buttons and back again: the focus must never leave it.
async function assertFocusStaysIn(s, dialog, count) {
  const seen = [];
  for (let i = 0; i < count + 2; i++) {
    await press(s, TAB);
    assert.equal(await exec(s, `return !!document.activeElement.closest(arguments[0]);`, dialog), true, `Tab ${i + 1} left ${dialog}`);
    seen.push(await focused(s));
  }
  for (let i = 0; i < count + 2; i++) {
    await press(s, [SHIFT, TAB]);
    assert.equal(await exec(s, `return !!document.activeElement.closest(arguments[0]);`, dialog), true, `Shift+Tab ${i + 1} left ${dialog}`);
  }
  return seen;
}

// The warning's "Minimize to tray", pressed from a script: a WebDriver click waits for the window
// it hides and would not come back.
async function minimize(s) {
  assert.equal(await exec(s, `const b = document.querySelector(arguments[0] + ' button:last-child'); b.click(); return b.innerText;`, CLOSE_WARNING),
    'Minimize to tray');
}

// An agent whose store file holds the theme mode, without a keychain.
async function startIn(mode) {
  const home = mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
  mkdirSync(dirname(storeFile(home)), { recursive: true });
  writeFileSync(storeFile(home), JSON.stringify({ themeMode: mode }, null, 2));
  const s = await startPage({ home, env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-such-bus')}` } });
  await s.cmd('POST', '/timeouts', { script: 120000 });
  await s.waitFor(`document.documentElement.classList.contains('dark') === ${mode === 'dark'}`);
  return s;
}

function releaseServer() {
  const server = new OrgServer();
  quickConfig(server);
  server.config.screenshotsEnabled = true;
  server.release = {
    published: true,
    updateAvailable: true,
    version: '9.4.0',
    notes: 'Faster uploads',
    pubDate: '2026-12-01',
    label: 'AppImage',
    size: 5767168,
    downloadUrl: 'https://downloads.company.test/agent-9.4.0.AppImage',
    pageUrl: 'https://downloads.company.test/',
  };
  return server;
}

export function screensIn(mode) {
  test(`sign-in and tracking screens in ${mode}: texts, layout and accessibility`, async () => {
    const server = releaseServer();
    await server.listen();
    const win = await activeWindow('firefox', PAGE_TITLE);
    const s = await startIn(mode);
    try {
      await resize(s, SIZES[0]);
      // A refused sign-in with the server field open: the sign-in screen at its fullest.
      await submitCredentials(s, server.url, server.users[0].email, 'wrong password');
      await find(s, '#login-error');
      assert.deepEqual(await lines(s), [
        'B',
        'Welcome back',
        'Sign in to Brenzotrak Agent',
        'Invalid email or password',
        'Email address',
        'Password',
        `Server: ${server.url}`,
        'Done',
        'Server address',
        'Ask your administrator if you are not sure.',
        'Sign in',
        'Sign in with your Brenzotrak work account',
        'Brenzotrak Agent v0.3.0',
      ]);
      await check(s, `sign-in ${mode}`);

      await signIn(s, server);
      await waitForText(s, 'Version 9.4.0 is available');
      await s.waitFor(`document.querySelector('[role="alert"]')`);
      const stopped = await lines(s);
      assert.deepEqual(stopped, [
        'B',
        'Robin Worker',
        'acme',
        'Online',
        'Version 9.4.0 is available',
        'How to update',
        TOKEN_WARNING,
        'Not tracking',
        'Ready to Track',
        'Start your session',
        'Click the button to begin tracking',
        '0', 'Apps used',
        '0', 'Websites',
        '0', 'Screenshots',
        '0%', 'Active',
        "Today's Summary",
        'Session started', '—',
        'Active time', '00:00:00',
        'Idle time', '00:00:00',
        'Total time', '00:00:00',
        'Sync Status',
        'Connection', 'Online',
        'Pending events', '0',
        'Last sync', '—',
        'Uploads every', '1 min',
        'worker@company.test',
        'v0.3.0 · update to v9.4.0',
      ]);
      await check(s, `tracking stopped ${mode}`);

      // Running, with the server refusing every batch: offline, the hints under the tiles, and the
      // first sample of the browser window (10 s after the start).
      for (let i = 0; i < 200; i++) server.answerNext(SYNC, { status: 503, body: { error: 'busy' } });
      await click(s, 'button[aria-label="Start tracking"]');
      await waitForText(s, "Can't reach the server.", 20000);
      await waitForText(s, 'docs.example.org', 30000);
      await s.waitFor(`/next in \\d+:\\d\\d/.test(document.body.innerText) && /of \\d+[sm]/.test(document.body.innerText)`);
      assertLines(await lines(s), ['Offline', 'Tracking', 'Session Duration', 'Pause', 'Current window', 'firefox', PAGE_TITLE,
        'docs.example.org', 'Top apps today', 'Top websites today', 'Idle time', 'Offline',
        "Can't reach the server. Activity is saved on this computer and uploads automatically when the connection returns."], `running ${mode}`);
      await check(s, `tracking running ${mode}`, { shots: true });

      await click(s, 'button[aria-label="Pause tracking"]');
      await find(s, 'section[data-phase="paused"]');
      const paused = await lines(s);
      assertLines(paused, ['Paused', 'Resume', 'PAUSED'], `paused ${mode}`);
      assert.equal(paused.filter((l) => l === 'Paused').length, 2, 'the pill and the caption');
      await check(s, `tracking paused ${mode}`);
      await click(s, 'button[aria-label="Resume tracking"]');
      await find(s, 'section[data-phase="running"]');

      // The update dialog takes the focus and keeps it; Escape closes it and the focus goes back.
      const opener = 'button[aria-label^="Update available: version 9.4.0"]';
      await click(s, opener);
      await find(s, UPDATE_DIALOG);
      assertLines(await lines(s, UPDATE_DIALOG), ['Update available', `v0.3.0 → v9.4.0 · ${new Date(2026, 11, 1).toLocaleDateString()}`,
        "What's new", 'Faster uploads', 'How to update', 'Download AppImage · 5.5 MB', 'All downloads', 'Later'], `update dialog ${mode}`);
      assert.equal(await exec(s, `return document.activeElement.matches(arguments[0]);`, UPDATE_DIALOG), true, 'the panel has the focus');
      const cycle = await assertFocusStaysIn(s, UPDATE_DIALOG, 3);
      assert.deepEqual(cycle.slice(0, 4), ['Download AppImage · 5.5 MB', 'All downloads', 'Later', 'Download AppImage · 5.5 MB']);
      await check(s, `update dialog ${mode}`);
      await press(s, ESCAPE);
      await s.waitFor(`!document.querySelector('${UPDATE_DIALOG}')`);
      assert.equal(await exec(s, `return document.activeElement.matches(arguments[0]);`, opener), true, 'focus back on the opener');

      // A close while tracking: the warning takes the focus and keeps it; Escape does nothing.
      assert.deepEqual(await s.invoke('plugin:window|close'), { ok: null });
      await find(s, CLOSE_WARNING);
      assert.equal(await focused(s), 'Minimize to tray');
      assert.deepEqual(await lines(s, CLOSE_WARNING), ['Tracking active', 'Session is still in progress',
        'You are currently being tracked. Closing the window will minimize the agent to the system tray. Tracking will continue in the background.',
        'Stop & close', 'Minimize to tray']);
      assert.deepEqual((await assertFocusStaysIn(s, CLOSE_WARNING, 2)).slice(0, 3), ['Stop & close', 'Minimize to tray', 'Stop & close']);
      await check(s, `close warning ${mode}`);
      await minimize(s);
      await s.waitFor(`!document.querySelector('${CLOSE_WARNING}')`);
      assert.deepEqual(await s.invoke('plugin:window|show'), { ok: null });

      // With the update dialog open, a close brings the warning over it: on top, and the only live layer.
      await click(s, opener);
      await find(s, UPDATE_DIALOG);
      assert.deepEqual(await s.invoke('plugin:window|close'), { ok: null });
      await find(s, CLOSE_WARNING);
      await s.waitFor(ANIMATIONS_SETTLED, 5000);
      assert.equal(await focused(s), 'Minimize to tray');
      assert.equal(
        await exec(s, `const r = document.querySelector(arguments[0]).getBoundingClientRect();
          return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(arguments[0]);`, CLOSE_WARNING),
        true,
        'the close warning is the topmost layer',
      );
      assert.equal(await exec(s, `return !!document.querySelector(arguments[0]).closest('[inert]');`, UPDATE_DIALOG), true, 'the update dialog is inert');
      await assertFocusStaysIn(s, CLOSE_WARNING, 2);
      await press(s, ESCAPE);
      await sleep(300);
      assert.ok(await exec(s, `return !!document.querySelector(arguments[0]) && !!document.querySelector(arguments[1]);`, CLOSE_WARNING, UPDATE_DIALOG),
        'Escape closes neither dialog while the close warning is up');
      // The checker's own model of the layers cannot see through the blurred one to the panel below
      // and leaves the warning's text undecided here; the same dialog alone was checked in full above.
      await checkLayout(s, `close warning over the update dialog ${mode}`);
      assert.deepEqual((await axeFindings(s)).violations, [], `close warning over the update dialog ${mode}`);

      // Minimize: the warning goes and the focus is back in the update dialog; closing that puts it
      // back on its opener, and nothing stays inert.
      await minimize(s);
      await s.waitFor(`!document.querySelector('${CLOSE_WARNING}')`);
      assert.deepEqual(await s.invoke('plugin:window|show'), { ok: null });
      assert.equal(await exec(s, `return !!document.activeElement.closest(arguments[0]);`, UPDATE_DIALOG), true, 'focus back in the update dialog');
      await press(s, ESCAPE);
      await s.waitFor(`!document.querySelector('${UPDATE_DIALOG}')`);
      assert.equal(await exec(s, `return document.activeElement.matches(arguments[0]);`, opener), true, 'focus back on the opener');
      assert.equal(await exec(s, `return document.querySelectorAll('[inert]').length;`), 0, 'nothing stays inert');
    } finally {
      await s.close();
      await win.close();
      await server.close();
    }
  });

  test(`a scheduled break in ${mode}: texts, layout and accessibility`, async () => {
    const server = releaseServer();
    server.breakSchedule = [{ startTime: '00:00', endTime: '24:00', enabled: true }];
    await server.listen();
    const s = await startIn(mode);
    try {
      await resize(s, SIZES[0]);
      await signIn(s, server);
      await click(s, 'button[aria-label="Start tracking"]');
      await find(s, 'section[data-phase="break"]');
      assertLines(await lines(s), ['On break', 'On Break', 'Break until 24:00'], `break ${mode}`);
      await check(s, `break ${mode}`);
    } finally {
      await s.close();
      await server.close();
    }
  });
}
