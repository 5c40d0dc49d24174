// Batches taken for an upload and not yet settled ("out") when the page that took them goes
// without a web process dying: a reload of the page, and another account's sign-in. The real
// agent through WebDriver, against organisation servers on 127.0.0.1.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { agentPid, click, find, signIn, startPage, until, uploadingServer, writerRecord, waitGone } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const SECRET = 'Tender offer - draft';
const PAGE_READY = `document.readyState === 'complete' && location.href.startsWith('agent://localhost/')
  && document.querySelector('#root')?.children.length > 0`;
const OUT_LINE = /\[activity-queue\] 3 records .* queued again/;

const titlesIn = (requests) => requests.flatMap((r) => (r.body?.events ?? []).map((e) => e.windowTitle));
const ours = (titles) => titles.filter((t) => t.startsWith(SECRET));
const mentionsSecret = (server) => server.requests.some((r) => r.text.includes(SECRET));
const THREE = [1, 2, 3].map((i) => `${SECRET} ${i}`);

const serverA = uploadingServer;

async function serverB() {
  const server = await uploadingServer();
  server.users[0] = {
    ...server.users[0],
    email: 'bo@other.test',
    password: 'battery-staple',
    data: { tenantId: 'tenant-b', tenantSlug: 'other', userName: 'Bo Other' },
  };
  return server;
}

const record = (i) => writerRecord(`${SECRET} ${i}`);

async function queueThree(s) {
  for (let i = 1; i <= 3; i++) assert.ok('ok' in (await s.invoke('push_activity', { event: record(i) })));
}

// Takes the queue as an upload batch from the page, as the page's upload tick does.
async function takeBatch(s, batch) {
  const taken = await s.invoke('drain_activities', { batch });
  assert.deepEqual(taken.ok?.map((e) => e.window_title), THREE, JSON.stringify(taken));
}

async function startTracking(s, org) {
  const before = org.requestsTo(SYNC).length;
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
  await org.waitForRequests(SYNC, before + 1, 15000);
}

async function markOldPage(s) {
  await s.cmd('POST', '/execute/sync', { script: 'window.__oldPage = true; return true;', args: [] });
}

// The page reloads itself as the web view's context menu does, the batch taken just before: the
// take waits behind a message that is read on a worker (wide enough to take a while), so it
// reaches the agent only after the new page has been committed.
const RELOAD_BEHIND_A_WIDE_MESSAGE = `
  const post = (m) => window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify(m));
  const wide = {};
  for (let i = 0; i < 400000; i++) wide['k' + i] = i;
  post({ cmd: 'no_such_command', args: { wide } }).catch(() => {});
  post({ cmd: 'drain_activities', args: { batch: 4242 } }).catch(() => {});
  location.reload();
  done(true);`;

const reloads = [
  {
    name: "WebDriver's refresh after the take",
    reload: async (s) => {
      await takeBatch(s, 4242);
      await markOldPage(s);
      await s.cmd('POST', '/refresh', {});
    },
  },
  {
    name: 'the page reloading itself while its take is still on its way',
    reload: async (s) => {
      await markOldPage(s);
      await s.run(RELOAD_BEHIND_A_WIDE_MESSAGE);
    },
  },
];

for (const way of reloads) {
  test(`a batch out when the page reloads (${way.name}): the new page sends its records to the same account, once`, async () => {
    const a = await serverA();
    const s = await startPage();
    try {
      await signIn(s, a);
      const token = [...a.tokens.keys()].at(-1);
      await queueThree(s);
      await way.reload(s);
      await s.waitFor(`!window.__oldPage && ${PAGE_READY}`, 30000);
      // The session is restored, with tracking off as at start-up, and the records queued again.
      await find(s, 'button[aria-label="Start tracking"]', 20000);
      assert.deepEqual(await s.invoke('is_tracking_active'), { ok: false });
      await until('the records queued again', async () => (await s.invoke('pending_activity_count')).ok === 3);
      assert.match(s.log(), OUT_LINE);

      const before = a.requestsTo(SYNC).length;
      await startTracking(s, a);
      await until("the records at A's server", () => ours(titlesIn(a.requests)).length >= 3);
      // Two more uploads: nothing of them goes out a second time.
      await a.waitForRequests(SYNC, a.requestsTo(SYNC).length + 2, 20000);
      const carrying = a.requestsTo(SYNC).slice(before).filter((r) => ours(titlesIn([r])).length > 0);
      assert.equal(carrying.length, 1, 'one upload carried them');
      assert.deepEqual(ours(titlesIn(carrying)), THREE);
      assert.equal(carrying[0].headers.authorization, `Bearer ${token}`);
      assert.deepEqual(await s.invoke('settle_activity_batch', { batch: 4242, fate: 'returned' }), {
        err: 'activity batch 4242 is not out',
      });
    } finally {
      await s.close();
      await a.close();
    }
  });
}

test("B's sign-in drops the batch A left out: nothing of A's reaches B, now or after a restart", async () => {
  const a = await serverA();
  const b = await serverB();
  let s = await startPage();
  try {
    await signIn(s, a);
    await queueThree(s);
    await takeBatch(s, 77);
    await click(s, 'button[aria-label="Sign out"]');
    await find(s, '#agent-email');

    await signIn(s, b);
    await startTracking(s, b);
    await b.waitForRequests(SYNC, 2, 20000);
    assert.equal(mentionsSecret(b), false, "no request to B carries A's records");

    // The next start finds nothing of A's in the queue's file: B's restored session sends none of it.
    await click(s, 'button[aria-label="Stop tracking"]');
    await find(s, 'button[aria-label="Start tracking"]');
    const pid = agentPid(s);
    assert.ok(pid, 'the agent runs under the driver');
    await s.close();
    await waitGone(pid);
    s = await startPage({ home: s.home });
    const before = b.requestsTo(SYNC).length;
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    await startTracking(s, b);
    await b.waitForRequests(SYNC, before + 2, 20000);
    assert.equal(mentionsSecret(b), false, "no request to B carries A's records after the restart");
    assert.doesNotMatch(s.log(), /outcome never came back/);
  } finally {
    await s.close();
    await a.close();
    await b.close();
  }
});
