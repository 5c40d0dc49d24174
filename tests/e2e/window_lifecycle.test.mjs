// The window's life in the real agent, run as the test's own child so its stderr and exit
// status are seen: the page's own window.close() with tracking off, and a web process that dies
// under the page (SIGKILL), once and again and again.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { spawnAgent } from '../support/webdriver.mjs';
import { WM_DELETE, childPids, until, sleep } from '../support/tray_desktop.mjs';
import { OrgServer } from '../support/org-server.mjs';
import { button, click, find, quickConfig, signIn } from '../support/flows.mjs';

const run = promisify(execFile);
const TITLE = 'Brenzotrak Agent';
const PAGE_READY = `document.readyState === 'complete' && location.href.startsWith('agent://localhost/')
  && document.querySelector('#root')?.children.length > 0`;
const ENDED = /\[shell\] the page's web process ended \(it crashed or was killed\)/g;
const HEARTBEAT = '/api/v1/agent/heartbeat';

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const webProcesses = (agent) => childPids(agent.proc.pid).filter((p) => comm(p).startsWith('WebKitWebProces'));

async function stop(agent, s) {
  await s?.close();
  agent.proc.kill('SIGKILL');
  await agent.exited;
}

// Runs body(server, agent, attach) with an agent signed in to a test server, its driver session
// closed again: each later load of the page restores that session, and its heartbeat tells the
// server that the page is up. Sessions from attach(), the agent and the server end afterwards.
async function withSignedInAgent(body) {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  const agent = await spawnAgent();
  const sessions = [];
  const attach = async () => {
    sessions.push(await agent.attach());
    return sessions.at(-1);
  };
  try {
    const s = await attach();
    await s.waitFor(PAGE_READY, 30000);
    await signIn(s, server);
    await s.close();
    await body(server, agent, attach);
  } finally {
    for (const s of sessions) await s.close();
    await stop(agent);
    await server.close();
  }
}

function killWebProcesses(agent) {
  const pids = webProcesses(agent);
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids.length;
}

test("with tracking off, the page's window.close() ends the agent with status 0", async () => {
  const agent = await spawnAgent();
  let s;
  try {
    s = await agent.attach();
    await s.waitFor(PAGE_READY, 30000);
    // The window may go before the script's answer does.
    await s.cmd('POST', '/execute/sync', { script: 'window.close(); return true;', args: [] }).catch(() => {});
    const result = await Promise.race([agent.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(result, { code: 0, signal: null }, agent.stderr());
  } finally {
    await stop(agent, s);
  }
});

test('a killed web process: the agent says why, the page comes back with the session restored, and the close guard holds', async () => {
  await withSignedInAgent(async (server, agent, attach) => {
    let s = await attach();
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    await click(s, 'button[aria-label="Start tracking"]');
    await until('the native tracking flag', async () => (await s.invoke('is_tracking_active')).ok === true);
    await s.cmd('POST', '/execute/sync', { script: 'window.__oldPage = true; return true;', args: [] });
    const heartbeats = server.requestsTo(HEARTBEAT).length;
    assert.equal(killWebProcesses(agent), 1, 'the page has one web process');
    await until('the line saying why', async () => (agent.stderr().match(ENDED) ?? []).length === 1, 20000);
    await server.waitForRequests(HEARTBEAT, heartbeats + 1, 30000);

    // The driver ends its session when the page crashes; a fresh one finds the new page.
    await s.close();
    s = await attach();
    await s.waitFor(`!window.__oldPage && ${PAGE_READY}`, 30000);
    // The session is back, with tracking off as at start-up; the native flag that the page
    // mirrors went off with the old page.
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    assert.deepEqual(await s.invoke('is_tracking_active'), { ok: false });

    // Tracking again: a close is refused and the new page asks, as before the crash.
    await click(s, 'button[aria-label="Start tracking"]');
    await until('the native tracking flag', async () => (await s.invoke('is_tracking_active')).ok === true);
    await run(WM_DELETE, [TITLE, String(agent.proc.pid)], { timeout: 20000 });
    await find(s, '[role="alertdialog"][aria-labelledby="close-warning-title"]');
    assert.equal(agent.proc.exitCode, null, 'the guard kept the agent running');
    await click(s, button('Stop & close'));
    const result = await Promise.race([agent.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(result, { code: 0, signal: null }, agent.stderr());
    assert.equal((agent.stderr().match(ENDED) ?? []).length, 1, 'one line per death');
  });
});

test('a web process that keeps dying is replaced at most once every few seconds, and the page then comes back', async () => {
  await withSignedInAgent(async (server, agent, attach) => {
    // Each time the page is up again (its restore's heartbeat arrives), its web process is
    // killed, for 12 seconds.
    let seen = server.requestsTo(HEARTBEAT).length;
    const before = seen;
    assert.equal(killWebProcesses(agent), 1);
    const start = Date.now();
    while (Date.now() - start < 12000) {
      const now = server.requestsTo(HEARTBEAT).length;
      if (now > seen) {
        seen = now;
        killWebProcesses(agent);
      }
      await sleep(50);
    }
    const loads = seen - before;
    // The first death is answered at once, then at most one load every 5 s: 3 at most in 12 s.
    // Loading again at once after each death would be a load every second or so.
    assert.ok(loads >= 1, `the page never came back: ${agent.stderr()}`);
    assert.ok(loads <= 3, `${loads} page loads in 12 s: ${agent.stderr()}`);
    assert.equal(agent.proc.exitCode, null, agent.stderr());
    // Left alone, the page comes back.
    await server.waitForRequests(HEARTBEAT, seen + 1, 30000);
    const s = await attach();
    await s.waitFor(PAGE_READY, 30000);
    await find(s, 'button[aria-label="Start tracking"]', 20000);
  });
});
