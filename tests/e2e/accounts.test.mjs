// Records tracked under one account never reach another account or server, and within one account
// nothing is lost: two accounts on two organisation servers on 127.0.0.1, the real agent, its queue
// on disk, a sign-out, a restart and a session that the server ends.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { OrgServer } from '../support/org-server.mjs';
import { SESSION_ENDED, agentPid, click, find, signIn, startPage, storeFile, waitForText, waitGone } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const LOGOUT = '/api/v1/agent/logout';
const SECRET = 'Payroll 2027 - private';

// Server A uploads only at the start of a run, so what is queued afterwards waits in the queue.
async function serverA() {
  const server = new OrgServer();
  server.config.activitySyncIntervalSeconds = 3600;
  server.config.heartbeatIntervalSeconds = 3600;
  server.config.screenshotsEnabled = false;
  await server.listen();
  return server;
}

async function serverB() {
  const server = new OrgServer();
  server.users[0] = { ...server.users[0], email: 'bo@other.test', password: 'battery-staple', data: { tenantId: 'tenant-b', tenantSlug: 'other', userName: 'Bo Other' } };
  server.config.activitySyncIntervalSeconds = 5;
  server.config.screenshotsEnabled = false;
  await server.listen();
  return server;
}

const record = (i) => ({
  event_type: 'url_visit',
  app_name: 'firefox',
  window_title: `${SECRET} ${i}`,
  url: `https://intranet.a.test/payroll/${i}`,
  duration_seconds: 10,
  timestamp: `2026-12-13T09:0${i}:00.000Z`,
  metadata: null,
});

async function queueRecords(s, count) {
  for (let i = 1; i <= count; i++) assert.ok('ok' in (await s.invoke('push_activity', { event: record(i) })));
}

const titlesIn = (requests) => requests.flatMap((r) => (r.body?.events ?? []).map((e) => e.windowTitle));
const mentionsSecret = (server) => server.requests.some((r) => r.text.includes(SECRET) || r.text.includes('intranet.a.test'));

async function startTracking(s, server) {
  const before = server.requestsTo(SYNC).length;
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
  return (await server.waitForRequests(SYNC, before + 1, 10000)).at(-1);
}

async function signOut(s) {
  await click(s, 'button[aria-label="Sign out"]');
  await find(s, '#agent-email');
}

// Notes the page's console warnings from now on.
async function watchWarnings(s) {
  await s.cmd('POST', '/execute/sync', {
    script: `window.__warnings = [];
      const warn = console.warn;
      console.warn = (...args) => { window.__warnings.push(args.map(String).join(' ')); warn.apply(console, args); };
      return true;`,
    args: [],
  });
}

const warnings = (s) => s.cmd('POST', '/execute/sync', { script: 'return window.__warnings;', args: [] });

async function restart(s) {
  const pid = agentPid(s);
  assert.ok(pid, 'the agent runs under the driver');
  await s.close();
  await waitGone(pid);
  return startPage({ home: s.home });
}

test("sign-out sends A's queued records to A with A's token before the logout call; B never sees them", async () => {
  const a = await serverA();
  const b = await serverB();
  const s = await startPage();
  try {
    await signIn(s, a);
    await startTracking(s, a);
    const tokenA = [...a.tokens.keys()].at(-1);
    await queueRecords(s, 2);
    await signOut(s);
    await a.waitForRequests(LOGOUT, 1, 15000);
    const finalIndex = a.requests.findIndex((r) => r.path === SYNC && titlesIn([r]).length > 0);
    assert.ok(finalIndex >= 0, 'a batch with the queued records reached A');
    const final = a.requests[finalIndex];
    assert.equal(final.body.status, 'offline');
    assert.deepEqual(titlesIn([final]), [`${SECRET} 1`, `${SECRET} 2`]);
    assert.equal(final.headers.authorization, `Bearer ${tokenA}`);
    assert.ok(finalIndex < a.requests.findIndex((r) => r.path === LOGOUT), 'the final batch went out before the logout call');
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });

    await signIn(s, b);
    await startTracking(s, b);
    await b.waitForRequests(SYNC, 2, 20000);
    assert.equal(mentionsSecret(b), false, "no request to B carries A's records");
  } finally {
    await s.close();
    await a.close();
    await b.close();
  }
});

for (const next of ['B on another server', 'A again']) {
  test(`A's final batch fails and the agent restarts; then ${next}`, async () => {
    const a = await serverA();
    const b = await serverB();
    let s = await startPage();
    try {
      await signIn(s, a);
      await startTracking(s, a);
      await queueRecords(s, 2);
      a.answerNext(SYNC, { status: 503, body: { error: { code: 'UNAVAILABLE', message: 'try later' } } });
      await signOut(s);
      await a.waitForRequests(LOGOUT, 1, 15000);
      assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 2 }, 'the records went back to the queue');
      // The store file notes whose records wait in the queue.
      const owner = JSON.parse(readFileSync(storeFile(s.home), 'utf8')).queueOwner;

      s = await restart(s);
      await watchWarnings(s);
      if (next === 'A again') {
        const before = a.requestsTo(SYNC).length;
        await signIn(s, a);
        const first = await startTracking(s, a);
        assert.equal(a.requestsTo(SYNC).length, before + 1);
        assert.equal(first.headers.authorization, `Bearer ${[...a.tokens.keys()].at(-1)}`);
        assert.deepEqual(titlesIn([first]), [`${SECRET} 1`, `${SECRET} 2`], "A's first batch carries A's records");
        assert.deepEqual(await warnings(s), []);
      } else {
        await signIn(s, b);
        await startTracking(s, b);
        await b.waitForRequests(SYNC, 2, 20000);
        assert.equal(mentionsSecret(b), false, "no request to B carries A's records");
        assert.deepEqual(await warnings(s), ['[sync] Discarded queued activity records of another account: 2']);
        assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
      }
      assert.deepEqual(owner, { serverUrl: a.url, tenantId: 'tenant-1', userEmail: 'worker@company.test' });
    } finally {
      await s.close();
      await a.close();
      await b.close();
    }
  });
}

test("a session that A's server ends keeps A's records for A; B signing in instead drops them", async () => {
  const a = await serverA();
  a.config.activitySyncIntervalSeconds = 5;
  const b = await serverB();
  const s = await startPage();
  try {
    await signIn(s, a);
    await startTracking(s, a);
    await queueRecords(s, 2);
    a.revoked.add([...a.tokens.keys()].at(-1));
    await waitForText(s, SESSION_ENDED, 20000);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 2 });

    await watchWarnings(s);
    await signIn(s, b);
    await startTracking(s, b);
    await b.waitForRequests(SYNC, 2, 20000);
    assert.equal(mentionsSecret(b), false, "no request to B carries A's records");
    assert.deepEqual(await warnings(s), ['[sync] Discarded queued activity records of another account: 2']);
  } finally {
    await s.close();
    await a.close();
    await b.close();
  }
});
