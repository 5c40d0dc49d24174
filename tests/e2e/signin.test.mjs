// Sign-in, the upload loop's first batch, the end of a session on 401 and the restore at start,
// with the real agent, gnome-keyring and the organisation server on 127.0.0.1.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { OrgServer } from '../support/org-server.mjs';
import {
  SESSION_ENDED,
  agentPid,
  button,
  click,
  find,
  quickConfig,
  signIn,
  startPage,
  storeFile,
  submitCredentials,
  type,
  waitForText,
  waitGone,
} from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const REGISTER = '/api/v1/agent/register';

function issuedToken(server, index = -1) {
  return [...server.tokens.keys()].at(index);
}

// The agent's headers on one request as the server receives it. WebKit's HTTP stack writes
// well-known headers ahead of custom ones, so the order on the wire is WebKit's; the order the page
// gives them in is checked where the page hands them to fetch (recordFetchHeaders).
function assertAgentHeaders(req, tenantId, token) {
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.headers['x-tenant-id'], tenantId);
  assert.equal(req.headers.authorization, `Bearer ${token}`);
}

// Notes the header names of every fetch the page makes from now on, in the order given.
async function recordFetchHeaders(s) {
  await s.cmd('POST', '/execute/sync', {
    script: `window.__flowsHeaders = [];
      const original = window.fetch;
      window.fetch = function (input, init) {
        const h = init && init.headers;
        window.__flowsHeaders.push([String(input), h && !(h instanceof Headers) ? Object.keys(h) : null]);
        return original.apply(this, arguments);
      };
      return true;`,
    args: [],
  });
}

async function pageHeaderOrder(s, path) {
  const seen = await s.cmd('POST', '/execute/sync', { script: 'return window.__flowsHeaders;', args: [] });
  return seen.find(([url]) => url.endsWith(path))?.[1];
}

async function startTracking(s) {
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
}

const SIGN_IN_CASES = [
  {
    name: 'e-mail and password',
    user: {},
    tenantId: 'tenant-1',
    finish: async () => {},
    registers: [(b) => assert.deepEqual([b.email, b.password, b.mfaToken, b.tenantSlug], ['worker@company.test', 'correct-horse', undefined, undefined])],
  },
  {
    name: 'two-factor code',
    user: { mfaCode: '482913' },
    tenantId: 'tenant-1',
    finish: async (s) => {
      await type(s, '#mfa-code', '482913');
      await click(s, button('Verify'));
    },
    registers: [
      (b) => assert.equal(b.mfaCode, undefined),
      (b) => {
        assert.match(b.mfaToken, /^mfa-/);
        assert.equal(b.mfaCode, '482913');
      },
    ],
  },
  {
    name: 'workspace choice',
    user: { workspaces: [{ name: 'Acme Works', slug: 'acme' }, { name: 'Beta Labs', slug: 'beta' }] },
    tenantId: 'tenant-beta',
    finish: async (s) => {
      await find(s, 'ul[aria-label="Your workspaces"]');
      await click(s, '//button[.//span[normalize-space()="Beta Labs"]]');
    },
    registers: [(b) => assert.equal(b.tenantSlug, undefined), (b) => assert.equal(b.tenantSlug, 'beta')],
  },
];

for (const c of SIGN_IN_CASES) {
  test(`sign in with ${c.name}, then tracking sends a batch at once with the agent headers`, async () => {
    const server = new OrgServer();
    quickConfig(server);
    Object.assign(server.users[0], c.user);
    await server.listen();
    const s = await startPage();
    try {
      await submitCredentials(s, server.url, 'worker@company.test', 'correct-horse');
      await c.finish(s);
      await find(s, 'button[aria-label="Start tracking"]', 20000);
      const registers = server.requestsTo(REGISTER);
      assert.equal(registers.length, c.registers.length);
      c.registers.forEach((check, i) => check(registers[i].body));
      // The token is kept in the keychain, never in the store file.
      const token = issuedToken(server);
      assert.ok(!readFileSync(storeFile(s.home), 'utf8').includes(token), 'no token in the store file');

      const before = server.requestsTo(SYNC).length;
      await recordFetchHeaders(s);
      await startTracking(s);
      const [batch] = (await server.waitForRequests(SYNC, before + 1, 5000)).slice(before);
      assertAgentHeaders(batch, c.tenantId, token);
      assert.deepEqual(await pageHeaderOrder(s, SYNC), ['Content-Type', 'x-tenant-id', 'Authorization']);
      assert.equal(batch.body.agentId, server.tokens.get(token).agentId);
      assert.ok(Array.isArray(batch.body.events));
      assert.deepEqual(Object.keys(batch.body), ['agentId', 'status', 'events', 'batchTimestamp']);
    } finally {
      await s.close();
      await server.close();
    }
  });
}

const record = (i) => ({
  event_type: 'app_usage',
  app_name: `Editor ${i}`,
  window_title: `notes-${i}.txt`,
  url: null,
  duration_seconds: 10,
  timestamp: `2026-12-13T09:0${i}:00Z`,
  metadata: null,
});

test('a 401 ends the session with its message, and the records go out in the next session\'s first batch', async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  const s = await startPage();
  try {
    await signIn(s, server);
    await startTracking(s);
    const first = await server.waitForRequests(SYNC, 1, 5000);
    for (const i of [1, 2]) assert.ok('ok' in (await s.invoke('push_activity', { event: record(i) })));
    server.revoked.add(issuedToken(server));
    // The next tick (5 s period) is answered 401: the records go back to the queue and the session ends.
    await waitForText(s, SESSION_ENDED, 20000);
    await find(s, '#agent-email');
    const rejected = server.requestsTo(SYNC).slice(first.length).find((r) => r.body.events.length > 0);
    assert.deepEqual(rejected?.body.events.map((e) => e.appName), ['Editor 1', 'Editor 2']);
    assert.deepEqual(await s.invoke('pending_activity_count'), { ok: 2 });

    await submitCredentials(s, server.url, 'worker@company.test', 'correct-horse');
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    const token = issuedToken(server);
    const before = server.requestsTo(SYNC).length;
    await startTracking(s);
    const [batch] = (await server.waitForRequests(SYNC, before + 1, 5000)).slice(before);
    assert.equal(batch.headers.authorization, `Bearer ${token}`);
    assert.deepEqual(
      batch.body.events.map((e) => [e.type, e.appName, e.windowTitle, e.durationSeconds]),
      [
        ['app_usage', 'Editor 1', 'notes-1.txt', 10],
        ['app_usage', 'Editor 2', 'notes-2.txt', 10],
      ],
    );
  } finally {
    await s.close();
    await server.close();
  }
});

test('a restarted agent restores the session from the keychain once the heartbeat answers', async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  let s = await startPage();
  const home = s.home;
  try {
    await signIn(s, server);
    const token = issuedToken(server);
    const pid = agentPid(s);
    assert.ok(pid, 'the agent runs under the driver');
    await s.close();
    await waitGone(pid);

    const heartbeats = server.requestsTo('/api/v1/agent/heartbeat').length;
    // Hold the heartbeat's answer so the restoring view can be seen.
    server.answerNext('/api/v1/agent/heartbeat', { status: 200, body: { success: true }, delayMs: 2000 });
    s = await startPage({ home });
    await waitForText(s, 'Restoring session…', 5000);
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    const [hb] = server.requestsTo('/api/v1/agent/heartbeat').slice(heartbeats);
    assertAgentHeaders(hb, 'tenant-1', token);
    assert.equal(server.requestsTo(REGISTER).length, 1, 'no second sign-in');
    const status = await s.cmd('POST', '/execute/sync', {
      script: `return document.querySelector('[aria-label^="Server connection: "]')?.getAttribute('aria-label');`,
      args: [],
    });
    assert.equal(status, 'Server connection: online');
  } finally {
    await s.close();
    await server.close();
  }
});
