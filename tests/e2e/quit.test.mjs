// However the agent ends that it can see coming, nothing it accepted is lost: records drained for
// an upload still waiting on the server go back to the queue, records kept in memory are written,
// and a sign-out's logout call leaves. The real agent, its queue file, organisation servers on
// 127.0.0.1 that answer late or never, and a second process holding the queue file.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { OrgServer } from '../support/org-server.mjs';
import { DesktopBus, WM_DELETE } from '../support/tray_desktop.mjs';
import { spawnAgent } from '../support/webdriver.mjs';
import { activeWindow, agentPid, click, find, signIn, sleep, startPage, storeFile, waitGone } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const LOGOUT = '/api/v1/agent/logout';
const SECRET = 'Quarterly numbers - private';
const queueFile = (home) => join(home, 'data', 'com.brenzo.desktop-agent', 'activity-queue.sqlite3');

async function server({ syncSeconds = 3600, email, tenant = 'tenant-1' } = {}) {
  const s = new OrgServer();
  if (email) s.users[0] = { ...s.users[0], email, data: { ...s.users[0].data, tenantId: tenant } };
  s.config.activitySyncIntervalSeconds = syncSeconds;
  s.config.heartbeatIntervalSeconds = syncSeconds;
  s.config.screenshotsEnabled = false;
  await s.listen();
  return s;
}

const record = (i) => ({
  event_type: 'app_usage',
  app_name: 'calc',
  window_title: `${SECRET} ${i}`,
  url: null,
  duration_seconds: 10,
  timestamp: `2026-12-14T09:0${i}:00.000Z`,
  metadata: null,
});

async function queueRecords(s, first, last) {
  for (let i = first; i <= last; i++) {
    assert.deepEqual(await s.invoke('push_activity', { event: record(i) }), { ok: i }, `push ${i}`);
  }
}

const titlesIn = (requests) => requests.flatMap((r) => (r.body?.events ?? []).map((e) => e.windowTitle));
const carriesRecords = (entry) => entry.path === SYNC && (entry.body?.events ?? []).length > 0;

async function startTracking(s, org) {
  const before = org.requestsTo(SYNC).length;
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
  await org.waitForRequests(SYNC, before + 1, 10000);
}

async function signOut(s) {
  await click(s, 'button[aria-label="Sign out"]');
  await find(s, '#agent-email');
}

// The ways out that the test can take: the page's own window.close() and a window manager's
// close (tracking is off, so the close goes ahead), the tray's quit, and the signals a desktop
// session or a terminal sends. `desktop` is the session bus with a tray host, for the tray's quit.
async function endAgent(s, how, desktop) {
  const pid = agentPid(s);
  assert.ok(pid, 'the agent runs under the driver');
  if (how === 'window.close()') {
    // The page may go before it answers.
    await s.cmd('POST', '/execute/sync', { script: 'setTimeout(() => window.close(), 0); return true;', args: [] }).catch(() => {});
  } else if (how === 'window manager close') {
    await promisify(execFile)(WM_DELETE, ['Brenzotrak Agent', String(pid)], { timeout: 20000 });
  } else if (how === 'tray quit') {
    await desktop.clickTray(await desktop.trayItem(), 'Quit Brenzotrak', { mayEnd: true });
  } else {
    process.kill(pid, how);
  }
  await waitGone(pid, 15000);
  await s.close();
}

// A tray host on the test's own session bus (where the keychain is), for the tray's quit.
async function trayHost() {
  const desktop = Object.assign(Object.create(DesktopBus.prototype), { env: process.env, children: [] });
  desktop.children.push(spawn('status-notifier-watcher', [], { stdio: 'ignore' }));
  const deadline = Date.now() + 15000;
  while (!(await desktop.hasName('org.kde.StatusNotifierWatcher').catch(() => false))) {
    if (Date.now() > deadline) throw new Error('no tray host');
    await sleep(100);
  }
  return desktop;
}

async function waitUntil(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A second process in a write transaction on the queue file until release().
async function holdQueueFile(home) {
  const proc = spawn('/usr/bin/python3', [join(import.meta.dirname, '../support/queue_lock_holder.py'), queueFile(home)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await Promise.race([
    new Promise((r) => createInterface({ input: proc.stdout }).once('line', r)),
    new Promise((r) => setTimeout(() => r('timed out'), 15000)),
  ]);
  assert.equal(line, 'locked', 'the second process holds the queue file');
  return {
    async release() {
      if (proc.exitCode !== null) return;
      proc.stdin.end();
      await new Promise((r) => proc.once('exit', r));
    },
  };
}

for (const how of ['window.close()', 'window manager close', 'tray quit', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`signed out while the server takes the final batch and never answers, then ${how} 1 s later: the records are queued for that account`, async () => {
    const org = await server();
    const desktop = how === 'tray quit' ? await trayHost() : null;
    let s = await startPage();
    try {
      await signIn(s, org);
      await queueRecords(s, 1, 3);
      org.respond = (entry) => (entry.path === SYNC || entry.path === LOGOUT ? { never: true } : undefined);
      await signOut(s);
      await waitUntil('the final batch', () => org.requests.some(carriesRecords));
      await sleep(1000);
      await endAgent(s, how, desktop);
      s = await startPage({ home: s.home });
      assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 3 });
      const owner = JSON.parse(readFileSync(storeFile(s.home), 'utf8')).queueOwner;
      assert.equal(owner.serverUrl, org.url, 'the records are still noted as that account\'s');
      assert.equal(org.requestsTo(LOGOUT).length, 1, 'the logout call left before the agent ended');
    } finally {
      await s.close();
      desktop?.stop();
      await org.close();
    }
  });
}

test('SIGTERM while tracking, an upload waiting on a server that never answers: its records go out after the restart', async () => {
  const org = await server({ syncSeconds: 5 });
  let s = await startPage();
  try {
    await signIn(s, org);
    await startTracking(s, org);
    org.respond = (entry) => (carriesRecords(entry) ? { never: true } : undefined);
    await queueRecords(s, 1, 3);
    await waitUntil('an upload carrying the records', () => org.requests.some(carriesRecords));
    await endAgent(s, 'SIGTERM');

    org.respond = null;
    const before = org.requests.length;
    s = await startPage({ home: s.home });
    await startTracking(s, org);
    await waitUntil('the records uploaded again', () => titlesIn(org.requests.slice(before)).filter((t) => t.startsWith(SECRET)).length >= 3);
    assert.deepEqual(titlesIn(org.requests.slice(before)).filter((t) => t.startsWith(SECRET)), [1, 2, 3].map((i) => `${SECRET} ${i}`));
  } finally {
    await s.close();
    await org.close();
  }
});

test('signed out while an upload waits on a slow server, the window closed 3 s later: the logout call reaches the server', async () => {
  const org = await server({ syncSeconds: 5 });
  let s = await startPage();
  try {
    await signIn(s, org);
    await startTracking(s, org);
    const token = [...org.tokens.keys()].at(-1);
    let slow = true;
    org.respond = (entry) => {
      if (!carriesRecords(entry) || !slow) return undefined;
      slow = false;
      return { status: 200, body: { success: true }, delayMs: 20000 };
    };
    await queueRecords(s, 1, 2);
    await waitUntil('the slow upload', () => org.requests.some(carriesRecords));
    await signOut(s);
    await sleep(3000);
    await endAgent(s, 'window.close()');
    const logouts = org.requestsTo(LOGOUT);
    assert.equal(logouts.length, 1, 'the logout call reached the server');
    assert.equal(logouts[0].headers.authorization, `Bearer ${token}`);
  } finally {
    await s.close();
    await org.close();
  }
});

test('records kept in memory while another process holds the queue file are written when the window closes', async () => {
  let s = await startPage();
  let holder;
  try {
    await queueRecords(s, 1, 3);
    holder = await holdQueueFile(s.home);
    await queueRecords(s, 4, 5);
    await holder.release();
    await endAgent(s, 'window.close()');
    s = await startPage({ home: s.home });
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 5 });
  } finally {
    await holder?.release();
    await s.close();
  }
});

test('a SIGTERM while the last write waits for a queue file another process holds: the records are written, and the process ends by the signal', async () => {
  const agent = await spawnAgent();
  let s = await agent.attach();
  let holder;
  try {
    await s.waitFor("document.readyState === 'complete' && location.href.startsWith('agent://localhost/')", 30000);
    await queueRecords(s, 1, 3);
    holder = await holdQueueFile(agent.home);
    await queueRecords(s, 4, 5);
    await s.cmd('POST', '/execute/sync', { script: 'setTimeout(() => window.close(), 0); return true;', args: [] }).catch(() => {});
    // The page's part is over at once; the queue's last write then waits (2 s at most) for the file.
    await sleep(700);
    assert.equal(agent.proc.exitCode, null, 'still writing');
    process.kill(agent.proc.pid, 'SIGTERM');
    await sleep(300);
    await holder.release();
    const result = await Promise.race([agent.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(result, { code: null, signal: 'SIGTERM' }, agent.stderr());
    await s.close();
    s = await startPage({ home: agent.home });
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 5 });
  } finally {
    await holder?.release();
    await s.close();
    if (agent.proc.exitCode === null && agent.proc.signalCode === null) agent.proc.kill('SIGKILL');
  }
});

test("a drain refused while another process holds the queue file is no empty queue: B never gets A's records, and B's samples taken meanwhile reach B", async () => {
  const a = await server();
  const b = await server({ syncSeconds: 5, email: 'bo@other.test', tenant: 'tenant-b' });
  const win = await activeWindow('gnumeric', 'Budget.gnumeric - Gnumeric');
  const s = await startPage();
  let holder;
  try {
    await signIn(s, a);
    await queueRecords(s, 1, 2);
    a.answerNext(SYNC, { status: 503, body: { error: { code: 'UNAVAILABLE', message: 'try later' } } });
    await signOut(s);
    await a.waitForRequests(LOGOUT, 1, 15000);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 2 }, "A's records went back to the queue");

    holder = await holdQueueFile(s.home);
    await signIn(s, b);
    await startTracking(s, b);
    // Two samples of B (one every 10 s) while the file stays held.
    await sleep(21000);
    await holder.release();
    await waitUntil("B's samples at B", () => titlesIn(b.requests).length >= 2, 30000);
    await click(s, 'button[aria-label="Stop tracking"]');
    assert.equal(b.requests.some((r) => r.text.includes(SECRET)), false, "no request to B carries A's records");
  } finally {
    await holder?.release();
    await s.close();
    await win.close();
    await a.close();
    await b.close();
  }
});

test("a claim that failed while another process held the queue file: A's records wait for A, and reach A when A returns", async () => {
  const a = await server({ syncSeconds: 5 });
  const b = await server({ syncSeconds: 5, email: 'bo@other.test', tenant: 'tenant-b' });
  const s = await startPage();
  let holder;
  try {
    await signIn(s, a);
    await queueRecords(s, 1, 3);
    a.answerNext(SYNC, { status: 503, body: { error: { code: 'UNAVAILABLE', message: 'try later' } } });
    await signOut(s);
    await a.waitForRequests(LOGOUT, 1, 15000);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 3 }, "A's records went back to the queue");

    holder = await holdQueueFile(s.home);
    await signIn(s, b);
    await signOut(s);
    await holder.release();
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 3 }, "B's claim could not drop them");
    assert.equal(JSON.parse(readFileSync(storeFile(s.home), 'utf8')).queueOwner.serverUrl, a.url);

    const before = a.requests.length;
    await signIn(s, a);
    await startTracking(s, a);
    await waitUntil("A's records at A", () => titlesIn(a.requests.slice(before)).filter((t) => t.startsWith(SECRET)).length >= 3);
    assert.deepEqual(titlesIn(a.requests.slice(before)).filter((t) => t.startsWith(SECRET)), [1, 2, 3].map((i) => `${SECRET} ${i}`));
    assert.equal(b.requests.some((r) => r.text.includes(SECRET)), false, "no request to B carries A's records");
  } finally {
    await holder?.release();
    await s.close();
    await a.close();
    await b.close();
  }
});

test("a stalled upload of A across a change of account: every sample of B reaches B", async () => {
  const a = await server({ syncSeconds: 5 });
  const b = await server({ syncSeconds: 5, email: 'bo@other.test', tenant: 'tenant-b' });
  const win = await activeWindow('gnumeric', 'Budget.gnumeric - Gnumeric');
  const s = await startPage();
  try {
    await signIn(s, a);
    await startTracking(s, a);
    // A's server takes every batch with records and never answers it.
    a.respond = (entry) => (carriesRecords(entry) ? { never: true } : undefined);
    await queueRecords(s, 1, 2);
    await waitUntil("A's stalled upload", () => a.requests.some(carriesRecords));
    await signOut(s);
    await signIn(s, b);
    const started = Date.now();
    await startTracking(s, b);
    await sleep(35000);
    await click(s, 'button[aria-label="Stop tracking"]');
    const tracked = (Date.now() - started) / 1000;
    await sleep(1000);
    const queued = (await s.invoke('pending_activity_count')).ok;
    const atB = titlesIn(b.requests).length;
    // One sample every 10 s while tracking; none of them may be dropped.
    assert.ok(atB + queued >= Math.floor(tracked / 10) - 1, `${atB} records at B and ${queued} queued after ${tracked} s of tracking`);
    assert.equal(b.requests.some((r) => r.text.includes(SECRET)), false, "no request to B carries A's records");
  } finally {
    await s.close();
    await win.close();
    await a.close();
    await b.close();
  }
});

// The page answers the way out as it likes; the agent ends within its bound all the same, and what
// the queue holds stays.
for (const [name, hook] of [
  // Kept reachable: WebKit ends the wait for a promise that nothing can settle any more.
  ['never answers', '() => (window.__held = new Promise(() => {}))'],
  ['fails', '() => Promise.reject(new Error("no"))'],
  ['answers a value 100,000 levels deep', '() => { let v = null; for (let i = 0; i < 100000; i++) v = [v]; return Promise.resolve(v); }'],
  ['is not a function', '42'],
]) {
  test(`a page whose way-out hook ${name}: the window closes, the agent ends within its bound, the queue keeps its records`, async () => {
    let s = await startPage();
    try {
      await queueRecords(s, 1, 2);
      await s.cmd('POST', '/execute/sync', { script: `window.__brenzoQuit = ${hook}; return true;`, args: [] });
      const started = Date.now();
      await endAgent(s, 'window.close()');
      const took = Date.now() - started;
      assert.ok(took < 10000, `the agent took ${took} ms to end`);
      s = await startPage({ home: s.home });
      assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 2 });
    } finally {
      await s.close();
    }
  });
}
