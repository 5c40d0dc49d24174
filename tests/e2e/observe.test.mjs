// Desktop observation from the page: the active window, the screenshot, device information and
// idle time, answered by the real agent on a private Xvfb that the test fills with windows.
import { test, before, after, describe } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { startAgent } from '../support/webdriver.mjs';
import {
  startXvfb,
  startXHelper,
  xprintidle,
  xdotool,
  pngHeader,
  decodePng,
  BASE64_RE,
} from '../support/observe_helpers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bridge's reply text exactly as the native side wrote it, so key order can be checked.
async function invokeRaw(s, cmd, args = {}) {
  const raw = await s.run(
    `window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
       .then((t) => done({raw: t}), (e) => done({transport: String(e)}));`,
    cmd,
    args,
  );
  assert.ok(typeof raw.raw === 'string', `no reply text: ${JSON.stringify(raw)}`);
  return raw.raw;
}

async function startAgentOn(display, env = {}) {
  const s = await startAgent({ env: { DISPLAY: display, WAYLAND_DISPLAY: undefined, ...env } });
  await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
  return s;
}

const TIMESTAMP_RE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/;

describe('on a 1920x1080 screen', () => {
  let xvfb, xh, s;
  before(async () => {
    xvfb = await startXvfb('1920x1080x24');
    xh = startXHelper(xvfb.display);
    s = await startAgentOn(xvfb.display, {
      COMPUTERNAME: undefined,
      HOSTNAME: '  e2e-observe.example \n',
      XDG_SESSION_TYPE: 'x11',
    });
  });
  after(async () => {
    if (s) await s.close();
    xh?.close();
    xvfb?.stop();
  });

  test('get_active_window answers the focused window with the browser address', async () => {
    const cases = [
      { wm_class: ['Navigator', 'firefox'], title: 'Docs — example.com - Mozilla Firefox', app: 'firefox', url: 'example.com' },
      {
        wm_class: ['google-chrome', 'Google-chrome'],
        title: 'Release notes (https://example.org/notes?id=3), draft - Google Chrome',
        app: 'Google-chrome',
        url: 'https://example.org/notes?id=3',
      },
      { wm_class: ['Navigator', 'firefox'], title: 'Inbox (3) - Gmail - Mozilla Firefox', app: 'firefox', url: 'mail.google.com' },
      { wm_class: ['Navigator', 'firefox'], title: 'Ünïcödé — 例え.jp - Mozilla Firefox', app: 'firefox', url: '例え.jp' },
      // Not a browser: no address, even with a domain in the title.
      { wm_class: ['gnome-terminal-server', 'Gnome-terminal'], title: 'ops@host: ~/example.com', app: 'Gnome-terminal', url: null },
      // WM_CLASS with one name: that name is the application.
      { wm_class: ['code'], title: 'main.cpp - brenzo - Visual Studio Code', app: 'code', url: null },
    ];
    for (const c of cases) {
      const { id } = await xh.req({ op: 'window', title: c.title, wm_class: c.wm_class });
      await xh.req({ op: 'activate', id });
      const before = Date.now();
      const raw = await invokeRaw(s, 'get_active_window');
      const after = Date.now();
      const reply = JSON.parse(raw);
      assert.ok(reply.ok, `${c.title}: ${raw}`);
      assert.deepEqual(Object.keys(reply.ok), ['app_name', 'title', 'url', 'timestamp'], raw);
      assert.deepEqual(
        { app_name: reply.ok.app_name, title: reply.ok.title, url: reply.ok.url },
        { app_name: c.app, title: c.title, url: c.url },
      );
      assert.match(reply.ok.timestamp, TIMESTAMP_RE);
      // The answer is made during the call: its time lies between the call and its reply.
      const t = Date.parse(reply.ok.timestamp);
      assert.ok(t >= before - 1000 && t <= after + 1000, `${reply.ok.timestamp} outside the call`);
    }
  });

  test('get_active_window without an active window answers the one error', async () => {
    await xh.req({ op: 'deactivate' });
    assert.equal(await invokeRaw(s, 'get_active_window'), JSON.stringify({ err: 'Failed to get active window' }));
    // A value that names no window fails the same way, and the next good answer still comes.
    await xh.req({ op: 'activate', id: 0x3fffff });
    assert.deepEqual(await s.invoke('get_active_window'), { err: 'Failed to get active window' });
    const { id } = await xh.req({ op: 'window', title: 'after the errors', wm_class: ['xterm', 'XTerm'] });
    await xh.req({ op: 'activate', id });
    const a = await s.invoke('get_active_window');
    assert.equal(a.ok?.title, 'after the errors', JSON.stringify(a));
  });

  test('capture_screenshot answers the screen as PNG, and its 8x8 mosaic with blur', async () => {
    // Only our windows on the screen: the agent's own window is hidden, the root keeps
    // Xvfb's fixed background pattern.
    assert.deepEqual(await s.invoke('plugin:window|hide', { label: 'main' }), { ok: null });
    const screen = await xh.req({ op: 'screen' });
    assert.deepEqual(screen, { width: 1920, height: 1080, depth: 24 });
    const rects = [
      { x: 101, y: 50, w: 300, h: 200, rgb: 0xd02010 },
      { x: 1500, y: 900, w: 420, h: 180, rgb: 0x10a0f0 },
      // One-pixel lines on and just off the mosaic's sampling columns and rows (8i + 4).
      { x: 84, y: 300, w: 1, h: 400, rgb: 0x00ff00 },
      { x: 91, y: 300, w: 1, h: 400, rgb: 0xffff00 },
      { x: 600, y: 516, w: 700, h: 1, rgb: 0xff00ff },
      { x: 600, y: 523, w: 700, h: 1, rgb: 0x0000ff },
    ];
    for (const r of rects) await xh.req({ op: 'rect', ...r });

    const plain = await s.invoke('capture_screenshot', { blur: false });
    assert.equal(typeof plain.ok, 'string', JSON.stringify(plain).slice(0, 300));
    assert.match(plain.ok, BASE64_RE);
    const plainPng = Buffer.from(plain.ok, 'base64');
    assert.equal(plain.ok.length, 4 * Math.ceil(plainPng.length / 3));
    assert.deepEqual(pngHeader(plain.ok), { width: 1920, height: 1080, depth: 8, colorType: 6 });
    const a = decodePng(plainPng);
    for (const r of rects) {
      const want = [(r.rgb >> 16) & 0xff, (r.rgb >> 8) & 0xff, r.rgb & 0xff, 255];
      for (const [px, py] of [[r.x, r.y], [r.x + r.w - 1, r.y + r.h - 1], [r.x + (r.w >> 1), r.y + (r.h >> 1)]]) {
        assert.deepEqual(a.pixel(px, py), want, `pixel ${px},${py}`);
      }
    }
    let opaque = true;
    for (let i = 3; i < a.rgba.length; i += 4) if (a.rgba[i] !== 255) opaque = false;
    assert.ok(opaque, 'every captured pixel has alpha 255');

    const blurred = await s.invoke('capture_screenshot', { blur: true });
    assert.equal(typeof blurred.ok, 'string', JSON.stringify(blurred).slice(0, 300));
    assert.deepEqual(pngHeader(blurred.ok), { width: 1920, height: 1080, depth: 8, colorType: 6 });
    const b = decodePng(Buffer.from(blurred.ok, 'base64'));
    // Every 8x8 block is the colour of the captured pixel (8i + 4, 8j + 4).
    let wrong = null;
    for (let y = 0; y < 1080 && !wrong; y++) {
      for (let x = 0; x < 1920; x++) {
        const got = b.pixel(x, y).join();
        const want = a.pixel((x & ~7) + 4, (y & ~7) + 4).join();
        if (got !== want) {
          wrong = `${x},${y}: ${got} != ${want}`;
          break;
        }
      }
    }
    assert.equal(wrong, null);
    // The line on a sampling column fills its block; the one off it is gone.
    assert.deepEqual(b.pixel(80, 400), [0, 255, 0, 255]);
    assert.deepEqual(b.pixel(87, 400), [0, 255, 0, 255]);
    assert.notDeepEqual(b.pixel(91, 400), [255, 255, 0, 255]);
    assert.deepEqual(b.pixel(800, 519), [255, 0, 255, 255]);
    assert.notDeepEqual(b.pixel(800, 523), [0, 0, 255, 255]);
  });

  test('capture_screenshot refuses a missing or wrong blur with the argument error', async () => {
    const pre = 'invalid args `blur` for command `capture_screenshot`: ';
    const cases = [
      [{}, 'command capture_screenshot missing required key blur'],
      [{ blur: null }, 'invalid type: null, expected a boolean'],
      [{ blur: 'true' }, 'invalid type: string "true", expected a boolean'],
      [{ blur: 1 }, 'invalid type: integer `1`, expected a boolean'],
    ];
    for (const [args, reason] of cases) {
      assert.deepEqual(await s.invoke('capture_screenshot', args), { err: pre + reason }, JSON.stringify(args));
    }
  });

  test('get_device_info names this device from HOSTNAME, trimmed', async () => {
    const raw = await invokeRaw(s, 'get_device_info', { ignored: true });
    assert.equal(raw, JSON.stringify({ ok: { hostname: 'e2e-observe.example', os: 'linux', arch: 'x86_64' } }));
  });

  test('get_idle_time follows the X server idle counter', async () => {
    // The real xprintidle before and after each call brackets the agent's answer, so the
    // check holds however long the round trip through the page takes.
    async function bracketed() {
      const lo = Math.floor(xprintidle(xvfb.display) / 1000);
      const got = await s.invoke('get_idle_time');
      const hi = Math.floor(xprintidle(xvfb.display) / 1000);
      assert.ok(Number.isInteger(got.ok), JSON.stringify(got));
      assert.ok(got.ok >= lo && got.ok <= hi, `idle ${got.ok} outside [${lo}, ${hi}]`);
      return got.ok;
    }
    // Wait (bounded) until the user has been idle for over two seconds.
    const deadline = Date.now() + 20000;
    while (xprintidle(xvfb.display) < 2200) {
      assert.ok(Date.now() < deadline, 'the idle counter does not grow');
      await sleep(200);
    }
    const idle = await bracketed();
    assert.ok(idle >= 2, `idle ${idle}`);
    // Input resets it.
    xdotool(xvfb.display, 'mousemove', '--sync', '37', '41');
    const after = await bracketed();
    assert.ok(after < idle, `idle ${after} after input, ${idle} before`);
  });
});

describe('on a 1366x768 screen', () => {
  let xvfb, s;
  before(async () => {
    xvfb = await startXvfb('1366x768x24');
    s = await startAgentOn(xvfb.display, { XDG_SESSION_TYPE: 'x11' });
  });
  after(async () => {
    if (s) await s.close();
    xvfb?.stop();
  });

  test('capture_screenshot keeps the exact size, and blur gives the pixelated size', async () => {
    for (const [blur, width, height] of [
      [false, 1366, 768],
      [true, 1360, 768],
    ]) {
      const shot = await s.invoke('capture_screenshot', { blur });
      assert.equal(typeof shot.ok, 'string', JSON.stringify(shot).slice(0, 300));
      const png = Buffer.from(shot.ok, 'base64');
      assert.equal(shot.ok.length, 4 * Math.ceil(png.length / 3));
      assert.deepEqual(pngHeader(shot.ok), { width, height, depth: 8, colorType: 6 });
      const img = decodePng(png);
      assert.equal(img.rgba.length, width * height * 4);
    }
  });
});
