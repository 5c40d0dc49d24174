// The real agent in its web view: assets, the policy header, the bridge and the capability.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startAgent } from '../support/webdriver.mjs';

let s;
before(async () => {
  s = await startAgent();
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
      missing: (await fetch('/nope.js')).status,
    }), (e) => done({error: String(e)}));`);
  assert.equal(info.status, 200);
  assert.equal(info.title, 'Brenzotrak Agent');
  assert.match(info.csp, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src 'self' 'unsafe-inline'; /);
  assert.match(info.csp, /connect-src 'self' https: http:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'$/);
  assert.match(info.html, /<div id="root">/);
  assert.equal(info.missing, 404);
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
