// The real agent in its web view: assets, the policy header, the bridge and the capability,
// hostile message shapes, long addresses, and calls from frames that are not our page.
import { test, before, after } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent } from '../support/webdriver.mjs';
import { recordingHandler } from '../support/open_handler.mjs';
import { find, agentPid, running } from '../support/flows.mjs';
import { until, sleep } from '../support/tray_desktop.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

let s;
let handler;
let pid;
before(async () => {
  handler = recordingHandler(mkdtempSync(join(tmpdir(), 'brenzo-bridge-')));
  s = await startAgent({ env: { XDG_DATA_HOME: handler.data, XDG_CONFIG_HOME: handler.config } });
  pid = agentPid(s);
  await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
  // The module script ran and mounted the front end.
  await s.waitFor(`document.getElementById('root') && document.getElementById('root').childElementCount > 0`);
});
after(async () => s && (await s.close()));

test('the page comes from the asset table under its policy', async () => {
  const info = await s.run(`
    fetch('/index.html').then(async (r) => done({
      status: r.status,
      csp: r.headers.get('Content-Security-Policy'),
      html: await r.text(),
      title: document.title,
      missing: await Promise.all(['/nope.js', '/index.html/', '/index.html//', '/assets/'].map(
        async (p) => (await fetch(p)).status)),
    }), (e) => done({error: String(e)}));`);
  assert.equal(info.status, 200);
  assert.equal(info.title, 'Brenzotrak Agent');
  assert.match(info.csp, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src 'self' 'unsafe-inline'; /);
  assert.match(info.csp, /connect-src 'self' https: http:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'$/);
  assert.match(info.html, /<div id="root">/);
  assert.deepEqual(info.missing, [404, 404, 404, 404]);
});

test('an inline script is refused by the policy', async () => {
  const ran = await s.run(`
    window.__inlineRan = false;
    const el = document.createElement('script');
    el.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(el);
    setTimeout(() => done(window.__inlineRan), 200);`);
  assert.equal(ran, false);
});

test('push and drain keep every record in order', async () => {
  assert.deepEqual(await s.invoke('drain_activities'), { ok: [] });
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
  const records = [];
  for (let i = 0; i < 25; i++) {
    const ev = {
      event_type: i % 2 ? 'app_usage' : 'url_visit',
      app_name: `App ${i}`,
      window_title: `Title ${i} — ünïcødé`,
      url: i % 3 ? null : `site${i}.example`,
      duration_seconds: 10,
      timestamp: `2026-12-13T10:00:${String(i).padStart(2, '0')}Z`,
      metadata: i % 4 ? null : { anomalies: { repetitive_input: false }, n: i },
    };
    records.push(ev);
    assert.deepEqual(await s.invoke('push_activity', { event: ev }), { ok: i + 1 });
  }
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 25 });
  assert.deepEqual(await s.invoke('drain_activities'), { ok: records });
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
});

test('unknown commands and bad arguments get their exact texts', async () => {
  assert.deepEqual(await s.invoke('Push_activity'), { err: 'Command Push_activity not found' });
  assert.deepEqual(await s.invoke('set_tracking', {}), {
    err: 'invalid args `tracking` for command `set_tracking`: command set_tracking missing required key tracking',
  });
  assert.deepEqual(await s.invoke('push_activity', { event: ['a', 'b'] }), {
    err: 'invalid args `event` for command `push_activity`: invalid length 2, expected struct ActivityEvent with 7 elements',
  });
  // Whatever comes in, the process keeps answering.
  for (const args of [null, 5, 'x', [], { event: { event_type: {} } }, { tracking: 1e400 }]) {
    const a = await s.invoke('push_activity', args);
    assert.ok(a.err, JSON.stringify(a));
  }
  assert.deepEqual(await s.invoke('is_tracking_active'), { ok: false });
});

test('an upload batch: hostile numbers and fates each get one clear answer, and no record is lost or doubled', async () => {
  const event = (i) => ({ event_type: 'app_usage', app_name: 'a', window_title: `t${i}`, url: null, duration_seconds: 10,
    timestamp: '2026-12-14T09:00:00.000Z', metadata: null });
  await s.invoke('drain_activities');
  for (let i = 0; i < 3; i++) await s.invoke('push_activity', { event: event(i) });
  // Numbers that are no batch number take nothing.
  let deep = 7;
  for (let i = 0; i < 200; i++) deep = [deep];
  for (const batch of [-1, 2.5, '7', 2 ** 32, 1e300, [7], { n: 7 }, true, deep]) {
    const a = await s.invoke('drain_activities', { batch });
    assert.match(a.err ?? '', /^invalid args `batch` for command `drain_activities`: /, JSON.stringify(a).slice(0, 200));
  }
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 3 });
  const taken = await s.invoke('drain_activities', { batch: 2 ** 32 - 1 });
  assert.deepEqual(taken.ok.map((e) => e.window_title), ['t0', 't1', 't2']);
  assert.deepEqual(await s.invoke('drain_activities', { batch: 2 ** 32 - 1 }), { err: 'activity batch 4294967295 is already out' });
  // A fate 100,000 characters long, with control characters, is named back cut short.
  const long = '\u0000\u001b[31m' + 'x'.repeat(100000);
  const bad = await s.invoke('settle_activity_batch', { batch: 2 ** 32 - 1, fate: long });
  assert.ok(bad.err.startsWith('invalid args `fate` for command `settle_activity_batch`: unknown fate `'), bad.err.slice(0, 200));
  assert.ok(bad.err.length < 200 && !/[\u0000-\u001f]/.test(bad.err), JSON.stringify(bad.err));
  for (const args of [{ batch: 2 ** 32 - 1 }, { fate: 'returned' }, { batch: 2 ** 32 - 1, fate: 7 }, { batch: 5, fate: 'returned' }]) {
    assert.ok((await s.invoke('settle_activity_batch', args)).err, JSON.stringify(args));
  }
  // Still out, still whole: put back once, and only once.
  assert.deepEqual(await s.invoke('settle_activity_batch', { batch: 2 ** 32 - 1, fate: 'returned' }), { ok: 3 });
  assert.deepEqual(await s.invoke('settle_activity_batch', { batch: 2 ** 32 - 1, fate: 'returned' }), {
    err: 'activity batch 4294967295 is not out',
  });
  assert.deepEqual((await s.invoke('drain_activities')).ok.map((e) => e.window_title), ['t0', 't1', 't2']);
});

test("a claim's drain: hostile withBatchesOut values take nothing; true takes the queue and drops the batches out", async () => {
  const event = (i) => ({ event_type: 'app_usage', app_name: 'a', window_title: `c${i}`, url: null, duration_seconds: 10,
    timestamp: '2026-12-14T09:00:00.000Z', metadata: null });
  const titles = (answer) => answer.ok?.map((e) => e.window_title);
  await s.invoke('drain_activities', { withBatchesOut: true });
  for (let i = 0; i < 2; i++) await s.invoke('push_activity', { event: event(i) });
  assert.deepEqual(titles(await s.invoke('drain_activities', { batch: 31 })), ['c0', 'c1']);
  await s.invoke('push_activity', { event: event(2) });
  let deep = true;
  for (let i = 0; i < 200; i++) deep = [deep];
  for (const withBatchesOut of [1, 0, 'true', '', [true], { v: true }, deep]) {
    const a = await s.invoke('drain_activities', { withBatchesOut });
    assert.match(a.err ?? '', /^invalid args `withBatchesOut` for command `drain_activities`: invalid type: .*, expected a boolean$/,
      JSON.stringify(a).slice(0, 200));
  }
  assert.deepEqual(await s.invoke('drain_activities', { batch: 32, withBatchesOut: true }), {
    err: 'invalid args `withBatchesOut` for command `drain_activities`: goes with a plain drain, not with a batch number',
  });
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 1 });
  // False or null: the plain drain, which leaves the batch out.
  assert.deepEqual(titles(await s.invoke('drain_activities', { withBatchesOut: false })), ['c2']);
  await s.invoke('push_activity', { event: event(3) });
  assert.deepEqual(titles(await s.invoke('drain_activities', { withBatchesOut: null })), ['c3']);
  await s.invoke('push_activity', { event: event(4) });
  assert.deepEqual(titles(await s.invoke('drain_activities', { withBatchesOut: true })), ['c4']);
  assert.deepEqual(await s.invoke('settle_activity_batch', { batch: 31, fate: 'returned' }), { err: 'activity batch 31 is not out' });
  assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
});

test('the capability refuses what is not granted', async () => {
  assert.deepEqual(await s.invoke('plugin:window|maximize', { label: 'main' }), {
    err: 'Command plugin:window|maximize not allowed by ACL',
  });
  assert.deepEqual(await s.invoke('plugin:window|title', { label: 'main' }), { ok: 'Brenzotrak Agent' });
  assert.deepEqual(await s.invoke('plugin:window|hide', { label: 'main' }), { ok: null });
  assert.deepEqual(await s.invoke('plugin:window|is_visible', { label: 'main' }), { ok: false });
  assert.deepEqual(await s.invoke('plugin:window|show', { label: 'main' }), { ok: null });
  assert.deepEqual(await s.invoke('plugin:window|is_visible', { label: 'main' }), { ok: true });
});

// Posts a message text built in the page by `build` (a function body returning the text), so
// shapes that JSON.stringify cannot write (100,000 levels deep) still arrive as the text given.
async function post(build) {
  return s.run(`
    const text = (() => { ${build} })();
    window.webkit.messageHandlers.brenzo.postMessage(text).then((t) => done(JSON.parse(t)), (e) => done({transport: String(e)}));`);
}

test('deep, wide and long messages are each answered once, and the agent keeps answering', async () => {
  const tooDeep = { err: 'malformed bridge message: nested deeper than 256 levels' };
  const cases = [
    ['100,000-deep args to an unknown command',
      `return '{"cmd":"no_such_command","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}';`, tooDeep],
    ['100,000-deep event for push_activity',
      `return '{"cmd":"push_activity","args":{"event":' + '{"a":'.repeat(100000) + '1' + '}'.repeat(100000) + '}}';`, tooDeep],
    ['100,000-deep value for the store', `return '{"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":' +
      '['.repeat(100000) + ']'.repeat(100000) + '}}';`, tooDeep],
    ['1 MB of unclosed brackets', `return '{"cmd":"is_tracking_active","args":' + '['.repeat(1 << 20);`, tooDeep],
    ['a deep value within the limit', `return '{"cmd":"no_such_command","args":' + '['.repeat(250) + ']'.repeat(250) + '}';`,
      { err: 'Command no_such_command not found' }],
    ['1 MB command name', `return JSON.stringify({cmd: 'x'.repeat(1 << 20), args: {}});`,
      { err: `Command ${'x'.repeat(1 << 20)} not found` }],
  ];
  for (const [name, build, expected] of cases) {
    assert.deepEqual(await post(build), expected, name);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 }, `still answering after: ${name}`);
  }
  assert.ok(running(pid), 'the agent is still running');
});

test('a 200,000-key setting is stored and read back whole, in its order', async () => {
  const r = await s.run(`
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({cmd, args})));
    (async () => {
      const value = {};
      for (let i = 0; i < 200000; i++) value['s' + ((i * 7919) % 200000)] = i;
      const rid = (await call('plugin:store|load', {path: 'wide-setting.json'})).ok;
      const set = await call('plugin:store|set', {rid, key: 'settings', value});
      const got = await call('plugin:store|get', {rid, key: 'settings'});
      const keys = Object.keys(got.ok[0]);
      const same = keys.length === 200000 && keys.every((k, i) => k === 's' + ((i * 7919) % 200000) && got.ok[0][k] === i);
      await call('plugin:store|delete', {rid, key: 'settings'});
      return {set, found: got.ok[1], same};
    })().then(done, (e) => done({error: String(e)}));`);
  assert.deepEqual(r, { set: { ok: null }, found: true, same: true });
});

test("a 100,000-key event metadata comes back exactly as given", async () => {
  const r = await s.run(`
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({cmd, args})));
    (async () => {
      const metadata = {};
      for (let i = 100000; i > 0; i--) metadata['m' + i] = i % 3 ? 'v' + i : {n: i};
      const event = {event_type: 'app_usage', app_name: 'Wide', window_title: 't', url: null, duration_seconds: 10,
        timestamp: '2026-12-13T10:00:00Z', metadata};
      const pushed = await call('push_activity', {event});
      const drained = await call('drain_activities', {});
      return {pushed, same: JSON.stringify(drained.ok) === JSON.stringify([event])};
    })().then(done, (e) => done({error: String(e)}));`);
  assert.deepEqual(r, { pushed: { ok: 1 }, same: true });
});

test('a 60,000-character release address opens through the shell and through a link', async () => {
  const address = 'https://releases.example.com/agent/0.4.0/brenzotrak-agent.deb?token=' + 'a'.repeat(60000);
  assert.deepEqual(await s.invoke('plugin:shell|open', { path: address }), { ok: null });
  await until('the handler started with the address', async () => handler.opened().length >= 1);
  assert.deepEqual(handler.opened(), [address]);

  // The view's navigation rule: a script's navigation is refused, a clicked link opens outside.
  await s.run(`location.href = arguments[0]; setTimeout(() => done(true), 300);`, address + 'b');
  await s.run(`
    const a = document.createElement('a');
    a.id = 'long-release-link';
    a.href = arguments[0];
    a.textContent = 'Download';
    document.body.prepend(a);
    done(true);`, address + 'c');
  await s.cmd('POST', `/element/${await find(s, '#long-release-link')}/click`, {});
  await until('the clicked link opened', async () => handler.opened().length >= 2);
  await sleep(300);
  assert.deepEqual(handler.opened(), [address, address + 'c']);
  assert.ok(await s.run(`done(location.href.startsWith('agent://localhost/'))`));
  assert.deepEqual(await s.invoke('is_tracking_active'), { ok: false });
  await s.run(`document.getElementById('long-release-link').remove(); done(true);`);
});

// Runs `body` in the first frame of the page (WebDriver switches into it), then back on top.
async function inFrame(body) {
  const frame = await find(s, 'iframe');
  await s.cmd('POST', '/frame', { id: { [ELEMENT]: frame } });
  try {
    return await s.run(body);
  } finally {
    await s.cmd('POST', '/frame', { id: null });
  }
}

// Everything a frame might try: the name the page uses, the handler WebKit offers every frame
// (bare, and with a made-up key), and the main frame's own wrapper.
const CALL_FROM_FRAME = `
  const tries = {};
  const message = JSON.stringify({cmd: 'load_agent_token', args: {}});
  const attempt = async (name, f) => {
    try { tries[name] = String(await f()); } catch (e) { tries[name] = 'refused: ' + e.name; }
  };
  (async () => {
    await attempt('page', () => window.webkit.messageHandlers.brenzo.postMessage(message));
    await attempt('bare', () => window.webkit.messageHandlers.brenzoMainFrame.postMessage(message));
    await attempt('guessed', () => window.webkit.messageHandlers.brenzoMainFrame.postMessage('0'.repeat(32) + ' ' + message));
    await attempt('top', () => window.top.webkit.messageHandlers.brenzo.postMessage(message));
    tries.origin = String(window.origin);
    return tries;
  })().then(done, (e) => done({error: String(e)}));`;

test('a frame inside our page cannot call the bridge, not even our own commands', async () => {
  const frames = [
    ['a sandboxed frame with scripts', `f.sandbox = 'allow-scripts'; f.srcdoc = '<p>frame</p>';`, 'null'],
    ['a sandboxed frame showing our own page', `f.sandbox = 'allow-scripts'; f.src = '/index.html';`, 'null'],
  ];
  for (const [name, setup, origin] of frames) {
    await s.run(`
      const f = document.createElement('iframe');
      ${setup}
      document.body.prepend(f);
      setTimeout(() => done(true), 500);`);
    const tries = await inFrame(CALL_FROM_FRAME);
    const refused = JSON.stringify({ err: "Command calls are accepted only from the agent's own page" });
    assert.deepEqual(tries, { page: 'refused: TypeError', bare: refused, guessed: refused, top: 'refused: SecurityError', origin }, name);
    await s.run(`document.querySelector('iframe').remove(); done(true);`);
  }
  // The page itself still calls.
  assert.ok('ok' in (await s.invoke('load_agent_token')));
});
