// One agent per data folder: a start on the folder of a running, signed-in agent (a click on
// the launcher after the launch at login) only shows that agent's window and ends; the running
// agent keeps the token it saved, and restores the session after a restart.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { OrgServer } from '../support/org-server.mjs';
import { AGENT, privateEnv } from '../support/webdriver.mjs';
import { agentPid, find, quickConfig, signIn, sleep, startPage, waitGone } from '../support/flows.mjs';
import { waitingFor } from '../support/waiting.mjs';

const REGISTER = '/api/v1/agent/register';
const dataDir = (home) => join(home, 'data', 'com.brenzo.desktop-agent');

// The keychain entry as any other program on the desktop sees it.
function keychainToken() {
  try {
    const args = ['lookup', 'service', 'com.brenzo.desktop-agent', 'account', 'agent-token'];
    return execFileSync('secret-tool', args).toString();
  } catch {
    return null;
  }
}

// Starts the agent on the folders of `home` as the desktop's launcher would (no driver, no
// arguments, the same session bus); answers how it ended, or 'still running' after 20 s (killed).
async function launchAgain(home) {
  const env = privateEnv(home);
  const proc = spawn(AGENT, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  const bounded = Promise.race([exited, sleep(20000).then(() => 'still running')]);
  const result = await waitingFor('the second start ending', bounded);
  if (result === 'still running') {
    proc.kill('SIGKILL');
    await exited;
  }
  return { result, stderr };
}

test("a second start on the folder shows the first agent's window and ends; the first keeps its token", async () => {
  const server = new OrgServer();
  quickConfig(server);
  await server.listen();
  let s = await startPage();
  const home = s.home;
  try {
    await signIn(s, server);
    const token = [...server.tokens.keys()].at(-1);
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token, warning: null } });
    assert.deepEqual(await s.invoke('plugin:window|hide', { label: 'main' }), { ok: null });
    await s.waitFor(`document.visibilityState === 'hidden'`);

    const second = await launchAgain(home);
    assert.deepEqual(second.result, { code: 0, signal: null }, second.stderr);
    const line = /^\[start-up\] another agent already runs on the data folder [^\n]*: its window was shown\n$/;
    assert.match(second.stderr, line);
    await s.waitFor(`document.visibilityState === 'visible'`);

    // The first agent still has the token, in memory and in the keychain, with no marker that
    // would have the next start throw it away.
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token, warning: null } });
    assert.equal(keychainToken(), token);
    assert.equal(existsSync(join(dataDir(home), 'keychain-token-stale')), false);

    const pid = agentPid(s);
    assert.ok(pid, 'the agent runs under the driver');
    await s.close();
    await waitGone(pid);
    s = await startPage({ home });
    await find(s, 'button[aria-label="Start tracking"]', 20000);
    assert.equal(server.requestsTo(REGISTER).length, 1, 'the session was restored, not signed in again');
    assert.deepEqual(await s.invoke('load_agent_token'), { ok: { token, warning: null } });
  } finally {
    await s.close();
    await server.close();
  }
});
