// Hidden in the tray, the page draws nothing, but it still does all its work: the samples, the
// queue, the uploads and the screenshots go on as while shown, and shown again it shows the
// current figures in its first frame.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { OrgServer } from '../support/org-server.mjs';
import { activeWindow, click, find, signIn, sleep, startPage, text } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const SCREENSHOT = '/api/v1/agent/screenshot';
const CLOCK = 'section[aria-label="Tracking session"] .text-3xl';

const seconds = (clock) => clock.split(':').reduce((total, part) => total * 60 + Number(part), 0);

test('a page hidden in the tray still samples, uploads and takes screenshots, and shows current figures when shown', async () => {
  const server = new OrgServer();
  Object.assign(server.config, { activitySyncIntervalSeconds: 5, heartbeatIntervalSeconds: 30, screenshotIntervalSeconds: 5 });
  await server.listen();
  const win = await activeWindow('firefox', 'Install guide https://docs.example.org/guide - Mozilla Firefox');
  const s = await startPage();
  try {
    await signIn(s, server);
    await click(s, 'button[aria-label="Start tracking"]');
    await find(s, 'button[aria-label="Stop tracking"]');

    assert.deepEqual(await s.invoke('plugin:window|hide', { label: 'main' }), { ok: null });
    await s.waitFor(`document.visibilityState === 'hidden'`);
    const hiddenAt = Date.now();
    const clockWhenHidden = seconds(await text(s, CLOCK));
    const syncsBefore = server.requestsTo(SYNC).length;
    const shotsBefore = server.requestsTo(SCREENSHOT).length;

    // A sample every 10 s; each sample's record goes out with the next upload, every 5 s.
    await sleep(33000);
    const events = server
      .requestsTo(SYNC)
      .slice(syncsBefore)
      .flatMap((r) => r.body.events)
      .filter((e) => Date.parse(e.startedAt) >= hiddenAt);
    assert.ok(events.length >= 2, `samples taken while hidden went out: ${events.map((e) => Date.parse(e.startedAt) - hiddenAt)}`);
    for (const e of events) {
      assert.equal(e.type, 'url_visit');
      assert.equal(e.appName, 'firefox');
    }
    assert.ok(server.requestsTo(SYNC).length - syncsBefore >= 3, 'uploads every 5 s went on');
    assert.ok(server.requestsTo(SCREENSHOT).length - shotsBefore >= 2, 'screenshots went on');
    // Nothing on the page was redrawn meanwhile.
    assert.equal(seconds(await text(s, CLOCK)), clockWhenHidden);

    // Shown again, the session clock shows at once the seconds counted while hidden, and it
    // counted them all: a hidden page's timers were once slowed, and the clock lost about a
    // third of the time spent in the tray. A loaded machine may delay a tick, hence the margin.
    assert.deepEqual(await s.invoke('plugin:window|show', { label: 'main' }), { ok: null });
    await s.waitFor(`document.visibilityState === 'visible'`);
    const hiddenFor = (Date.now() - hiddenAt) / 1000;
    const clockShown = seconds(await text(s, CLOCK));
    assert.ok(
      clockShown - clockWhenHidden >= 0.85 * hiddenFor,
      `the clock went from ${clockWhenHidden} to ${clockShown} in ${hiddenFor.toFixed(1)} s hidden`,
    );
  } finally {
    await s.close();
    await win.close();
    await server.close();
  }
});
