// Activity not yet uploaded outlives the agent: a quit, a kill, a damaged queue file.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent } from '../support/webdriver.mjs';
import { agentPid, waitGone } from '../support/flows.mjs';

const QUEUE_DIR = (home) => join(home, 'data', 'com.brenzo.desktop-agent');
const QUEUE_FILE = 'activity-queue.sqlite3';

async function started(home) {
  const s = await startAgent(home ? { home } : {});
  await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
  return s;
}

// The drain's answer as the page receives it, so key order counts too.
async function drainText(s) {
  return s.run(
    `window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({cmd: 'drain_activities', args: {}}))
       .then((t) => done(t), (e) => done('transport: ' + e));`,
  );
}

function record(i) {
  return {
    event_type: i % 3 ? 'app_usage' : 'url_visit',
    app_name: `App ${i}`,
    window_title: `Fenster ${i} — ünïcødé 🚀 "quoted" \\ back`,
    url: i % 3 ? null : `site${i}.example/path?q=${i}`,
    duration_seconds: i % 5 ? 10 : null,
    timestamp: `2026-12-13T10:${String(i % 60).padStart(2, '0')}:00Z`,
    // Keys deliberately out of sorted order: they must come back as given.
    metadata: i % 4 ? null : { zeta: i, alpha: [true, null, 'x'], mid: { b: 2, a: 1 } },
  };
}

test('records survive a quit and a kill, in order and byte for byte', async () => {
  const pushed = [];
  let s = await started();
  const home = s.home;
  try {
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
    for (let i = 0; i < 20; i++) {
      pushed.push(record(i));
      assert.deepEqual(await s.invoke('push_activity', { event: record(i) }), { ok: i + 1 });
    }
    const pid = agentPid(s);
    assert.ok(pid, 'agent process found');
    await s.close(); // closes the window: tracking is off, so the agent ends
    await waitGone(pid);

    s = await started(home);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 20 });
    for (let i = 20; i < 30; i++) {
      pushed.push(record(i));
      assert.deepEqual(await s.invoke('push_activity', { event: record(i) }), { ok: i + 1 });
    }
    const pid2 = agentPid(s);
    assert.ok(pid2, 'agent process found');
    process.kill(pid2, 'SIGKILL'); // every answered push is already on disk
    await waitGone(pid2);
    await s.close();

    s = await started(home);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 30 });
    assert.equal(await drainText(s), JSON.stringify({ ok: pushed }));
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
  } finally {
    await s.close();
  }
});

test('the limit holds across a restart', async () => {
  let s = await started();
  const home = s.home;
  try {
    // Fill to 19999 inside the page: one bridge call per record, as the upload loop re-queues.
    const filled = await s.run(`
      (async () => {
        let n = 0;
        for (let i = 0; i < 19999; i++) {
          const ev = {event_type: 'app_usage', app_name: 'A', window_title: String(i), timestamp: 't' + i};
          const r = JSON.parse(await window.webkit.messageHandlers.brenzo.postMessage(
            JSON.stringify({cmd: 'push_activity', args: {event: ev}})));
          n = r.ok;
        }
        return n;
      })().then(done, (e) => done(String(e)));`);
    assert.equal(filled, 19999);
    const pid = agentPid(s);
    await s.close();
    await waitGone(pid);

    s = await started(home);
    const ev = (i) => ({ event_type: 'app_usage', app_name: 'A', window_title: String(i), timestamp: 't' + i });
    assert.deepEqual(await s.invoke('push_activity', { event: ev(19999) }), { ok: 20000 }); // nothing dropped
    assert.deepEqual(await s.invoke('push_activity', { event: ev(20000) }), { ok: 20000 }); // the oldest goes
    const drained = await s.invoke('drain_activities');
    assert.equal(drained.ok.length, 20000);
    assert.equal(drained.ok[0].window_title, '1');
    assert.equal(drained.ok[19999].window_title, '20000');
  } finally {
    await s.close();
  }
});

test('a damaged queue file is moved aside and the agent starts with an empty queue', async () => {
  // A first run only to get a private home; its queue file is then replaced with junk.
  let s = await started();
  const home = s.home;
  const pid = agentPid(s);
  await s.close();
  await waitGone(pid);
  const dir = QUEUE_DIR(home);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, QUEUE_FILE), 'this is not a database '.repeat(400));
  for (const f of [`${QUEUE_FILE}-wal`, `${QUEUE_FILE}-shm`]) if (existsSync(join(dir, f))) writeFileSync(join(dir, f), '');

  s = await started(home);
  try {
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
    assert.deepEqual(await s.invoke('push_activity', { event: record(1) }), { ok: 1 });
    const aside = readdirSync(dir).filter((f) => f.startsWith(`${QUEUE_FILE}.broken-`) && !/-(wal|shm)$/.test(f));
    assert.equal(aside.length, 1, readdirSync(dir).join(' '));
    assert.match(readFileSync(join(dir, aside[0]), 'utf8'), /^this is not a database /);
    const lines = s.log().split('\n').filter((l) => l.startsWith('[activity-queue] '));
    assert.equal(lines.length, 1, s.log());
    assert.ok(lines[0].includes(aside[0]), lines[0]);
  } finally {
    await s.close();
  }
});
