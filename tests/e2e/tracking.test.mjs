// The tracking screen in the real agent under Xvfb: a sample of the active X window reaches the
// screen and the server, pausing stops the loops with a final "offline" batch, closing the window
// while tracking asks first and "Stop & close" ends the agent cleanly, and a release answer shows the
// update notice. The screens' layout in both palettes is tested in screens_light and screens_dark.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { OrgServer } from '../support/org-server.mjs';
import { AGENT } from '../support/webdriver.mjs';
import { activeWindow, ANIMATIONS_SETTLED, button, childPids, click, find, quickConfig, signIn, sleep, startPage, text, waitForText, waitGone } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const WM_DELETE = join(dirname(AGENT), 'tray_wm_delete');
const PAGE_TITLE = 'Install guide https://docs.example.org/guide/install';

async function startTracking(s) {
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
}

test('a sample of the active window shows on the screen and goes out as a url_visit; pause ends with an offline batch', async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  const win = await activeWindow('firefox', `${PAGE_TITLE} - Mozilla Firefox`);
  const s = await startPage();
  try {
    await signIn(s, server);
    await startTracking(s);
    const started = (await server.waitForRequests(SYNC, 1, 5000)).length;

    // The first sample comes 10 s after the start; the current-window card shows it.
    await s.waitFor(`document.querySelector('section[aria-labelledby="current-window-heading"]').innerText.includes('docs.example.org')`, 20000);
    const card = await text(s, 'section[aria-labelledby="current-window-heading"]');
    assert.deepEqual(card.split('\n').filter(Boolean), [
      'Current window',
      'firefox',
      `${PAGE_TITLE} - Mozilla Firefox`,
      'docs.example.org',
    ]);

    // The next batch carries it.
    const deadline = Date.now() + 15000;
    let event;
    while (!event && Date.now() < deadline) {
      event = server.requestsTo(SYNC).slice(started).flatMap((r) => r.body.events).find((e) => e.type === 'url_visit');
      if (!event) await sleep(100);
    }
    assert.ok(event, 'a url_visit event was uploaded');
    assert.equal(event.url, 'https://docs.example.org/guide/install');
    assert.equal(event.windowTitle, `${PAGE_TITLE} - Mozilla Firefox`);
    assert.equal(event.durationSeconds, 10);
    assert.equal(event.appName, 'firefox');

    // Pause: the loops stop and the final batch says "offline".
    const beforePause = server.requestsTo(SYNC).length;
    await click(s, 'button[aria-label="Pause tracking"]');
    const [last] = (await server.waitForRequests(SYNC, beforePause + 1, 10000)).slice(beforePause);
    assert.equal(last.body.status, 'offline');
    assert.deepEqual(last.body.events, []);
    // Longer than a sample period and two upload periods: nothing more is sampled or sent.
    await sleep(11000);
    assert.equal(server.requestsTo(SYNC).length, beforePause + 1, 'no upload while paused');
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 0 }, 'no sample while paused');
  } finally {
    await s.close();
    await win.close();
    await server.close();
  }
});

test('closing the window while tracking asks first, and "Stop & close" ends the agent with status 0', async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  const statusDir = mkdtempSync(join(tmpdir(), 'brenzo-flows-'));
  const statusFile = join(statusDir, 'status');
  const s = await startPage({
    binary: join(import.meta.dirname, '../support/flows_exit_status.sh'),
    env: { FLOWS_AGENT: AGENT, FLOWS_EXIT_STATUS_FILE: statusFile },
  });
  const wrapper = childPids(s.driver.pid)[0];
  const agent = wrapper && childPids(wrapper)[0];
  try {
    assert.ok(agent, 'the agent runs under the wrapper');
    await signIn(s, server);
    await startTracking(s);
    await server.waitForRequests(SYNC, 1, 5000);
    // The close guard reads the native tracking flag that the page sets; wait until it holds.
    const deadline0 = Date.now() + 10000;
    while ((await s.invoke('is_tracking_active')).ok !== true) {
      if (Date.now() > deadline0) throw new Error('the native tracking flag never came on');
      await sleep(100);
    }
    await new Promise((resolve, reject) =>
      spawn(WM_DELETE, ['Brenzotrak Agent', String(agent)], { stdio: 'inherit' }).on('exit', (code) =>
        code === 0 ? resolve() : reject(new Error(`tray_wm_delete ended with ${code}`)),
      ),
    );
    await find(s, '[role="alertdialog"][aria-labelledby="close-warning-title"]');
    assert.equal(
      await s.cmd('POST', '/execute/sync', { script: 'return document.activeElement.textContent;', args: [] }),
      'Minimize to tray',
    );
    const before = server.requestsTo(SYNC).length;
    await click(s, button('Stop & close'));
    await waitGone(agent, 15000);
    const deadline = Date.now() + 5000;
    while (!existsSync(statusFile) && Date.now() < deadline) await sleep(50);
    assert.equal(readFileSync(statusFile, 'utf8').trim(), '0');
    // Stopping tracking sent the final offline batch before the window went.
    assert.ok(server.requestsTo(SYNC).slice(before).some((r) => r.body.status === 'offline'));
  } finally {
    await s.close();
    await server.close();
    rmSync(statusDir, { recursive: true, force: true });
  }
});

test('a release answer shows the banner and the dialog with the Linux steps', async () => {
  const server = new OrgServer();
  quickConfig(server);
  server.release = {
    published: true,
    updateAvailable: true,
    version: '9.4.0',
    notes: 'Faster uploads',
    pubDate: '2026-12-01T10:00:00Z',
    label: 'AppImage',
    size: 5767168,
    downloadUrl: 'https://downloads.company.test/agent-9.4.0.AppImage',
    pageUrl: 'https://downloads.company.test/',
  };
  await server.listen();
  const s = await startPage();
  try {
    await signIn(s, server);
    const [query] = await server.waitForRequests('/api/v1/agent/release', 1, 10000);
    assert.equal(query.query.os, 'linux', query.rawQuery);
    await waitForText(s, 'Version 9.4.0 is available');
    await click(s, button('How to update'));
    await s.waitFor(ANIMATIONS_SETTLED, 5000);
    const dialog = await text(s, '[role="dialog"][aria-labelledby="update-title"]');
    for (const step of [
      'Click Download: the package opens in your browser.',
      'AppImage: replace the old file and make it executable (chmod +x). Package: sudo apt install ./file.deb or sudo dnf install ./file.rpm.',
      'Start the agent again; your sign-in is kept.',
    ]) {
      assert.ok(dialog.includes(step), `missing step: ${step}\n${dialog}`);
    }
    assert.ok(dialog.includes('Faster uploads'));
    await click(s, button('Later'));
    await s.waitFor(`!document.querySelector('[role="dialog"][aria-labelledby="update-title"]')`);
  } finally {
    await s.close();
    await server.close();
  }
});
