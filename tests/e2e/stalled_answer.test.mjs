// An organisation server that sends the head of an error answer and then never finishes its body:
// the real agent gives up on it at the upload's 30-second limit, puts the batch back, and the
// upload loop goes on with that batch.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { OrgServer } from '../support/org-server.mjs';
import { click, find, quickConfig, signIn, startPage } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
// The upload's limit is 30 s; the bound below only keeps a broken agent from holding the run.
const GIVE_UP_MS = 90000;

const record = (i) => ({
  event_type: 'app_usage',
  app_name: 'Editor',
  window_title: `draft-${i}.txt`,
  url: null,
  duration_seconds: 10,
  timestamp: `2026-12-13T09:0${i}:00.000Z`,
  metadata: null,
});

const titles = (req) => req.body.events.map((e) => e.windowTitle);

test('a 500 whose body never ends: the batch is put back and sent again after the time limit', async () => {
  const server = new OrgServer();
  quickConfig(server); // an upload every 5 s
  await server.listen();
  const s = await startPage();
  try {
    await signIn(s, server);
    await click(s, 'button[aria-label="Start tracking"]');
    await find(s, 'button[aria-label="Stop tracking"]');
    await server.waitForRequests(SYNC, 1, 10000);

    server.answerNext(SYNC, { status: 500, body: { error: { code: 'INTERNAL', message: 'x'.repeat(200) } }, stallBody: true });
    for (const i of [1, 2]) assert.ok('ok' in (await s.invoke('push_activity', { event: record(i) })));
    // The next tick takes the records and meets the stalled answer.
    const deadline = Date.now() + 20000;
    let stalled;
    while (!(stalled = server.requests.find((r) => r.stalled))) {
      if (Date.now() > deadline) throw new Error('no upload met the stalled answer');
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(titles(stalled), ['draft-1.txt', 'draft-2.txt']);
    const at = server.requests.indexOf(stalled);

    // A later upload carries the same records again; the loop did not stop.
    const resent = await waitForUpload(server, at, (r) => titles(r).includes('draft-1.txt'));
    assert.deepEqual(titles(resent), ['draft-1.txt', 'draft-2.txt']);
    // Not before the limit: the page gave up on the answer, it did not resend at once.
    assert.ok(resent.at - stalled.at >= 10000, `sent again ${resent.at - stalled.at} ms after the stall`);
    await waitForUpload(server, server.requests.indexOf(resent), () => true);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 });
  } finally {
    await s.close();
    await server.close();
  }
});

async function waitForUpload(server, after, wanted) {
  const deadline = Date.now() + GIVE_UP_MS;
  for (;;) {
    const found = server.requests.slice(after + 1).find((r) => r.path === SYNC && wanted(r));
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`no upload within ${GIVE_UP_MS} ms after the stalled answer: the loop has stopped`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
