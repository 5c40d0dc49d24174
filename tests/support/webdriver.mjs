// A small WebDriver client for driving the real agent through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

export const AGENT = resolve(process.env.BRENZO_AGENT ?? join(import.meta.dirname, '../../build/brenzotrak-agent'));

function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on('error', rej);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The agent's environment with a private home and data folders under `home`.
function privateEnv(home, env) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    NO_AT_BRIDGE: '1',
    ...env,
  };
}

// Starts WebKitWebDriver and a session on the agent. The agent gets a private HOME and data folders;
// pass the `home` of an earlier session to start again on what that agent left behind.
// `binary` runs something else in the agent's place (a wrapper that starts the agent).
export async function startAgent({ env = {}, timeoutMs = 30000, home: reuseHome, binary = AGENT } = {}) {
  const port = await freePort();
  const home = reuseHome ?? mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
  const driverEnv = privateEnv(home, env);
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let driverLog = '';
  driver.stdout.on('data', (d) => (driverLog += d));
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  await waitForDriver(base, Date.now() + timeoutMs).catch((e) => {
    driver.kill();
    throw new Error(`${e.message}: ${driverLog}`);
  });
  // On any failure the driver goes too (a driver left running holds the test file open), and the
  // error carries its log, where the agent's own stderr lands (an abort, a start-up failure).
  let created;
  try {
    created = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
      }),
      signal: AbortSignal.timeout(timeoutMs),
    }).then((r) => r.json());
  } catch (e) {
    driver.kill();
    throw new Error(`no session: ${e.message} ${driverLog}`);
  }
  if (!created.value?.sessionId) {
    driver.kill();
    throw new Error(`no session: ${JSON.stringify(created)} ${driverLog}`);
  }
  return new Session(base, created.value.sessionId, driver, home, () => driverLog);
}

// Starts the agent as the test's own child, so its stderr and exit status are the test's to see,
// with its remote inspector on a free port. `attach()` starts a WebKitWebDriver that drives this
// running agent; a session the agent outlives (the driver ends it when the page crashes) is
// closed and followed by a fresh attach.
export async function spawnAgent({ env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
  const inspector = await freePort();
  const agentEnv = privateEnv(home, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, ...env });
  const proc = spawn(AGENT, ['--automation'], { env: agentEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((res) => proc.on('exit', (code, signal) => res({ code, signal })));
  async function attach(timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const port = await freePort();
      const args = [`--port=${port}`, '--host=127.0.0.1', `--target=127.0.0.1:${inspector}`];
      const driver = spawn('WebKitWebDriver', args, { env: agentEnv, stdio: 'ignore' });
      const base = `http://127.0.0.1:${port}`;
      try {
        await waitForDriver(base, deadline);
        const created = await fetch(`${base}/session`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ capabilities: {} }),
          signal: AbortSignal.timeout(Math.max(1000, deadline - Date.now())),
        }).then((r) => r.json());
        if (created.value?.sessionId) return new Session(base, created.value.sessionId, driver, home, () => stderr);
      } catch {}
      driver.kill();
      // The agent's inspector may not listen yet: try again until the deadline.
      if (Date.now() > deadline) throw new Error(`could not attach to the agent: ${stderr}`);
      await sleep(200);
    }
  }
  return { proc, home, exited, attach, stderr: () => stderr };
}

async function waitForDriver(base, deadline) {
  for (;;) {
    try {
      if ((await fetch(`${base}/status`)).ok) return;
    } catch {}
    if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
    await sleep(100);
  }
}

export class Session {
  constructor(base, id, driver, home, log) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.home = home;
    this.log = log;
  }

  async cmd(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  // Runs an async script in the page; the script calls `done(value)` (the last argument).
  async run(body, ...args) {
    return this.cmd('POST', '/execute/async', { script: `const done = arguments[arguments.length - 1]; ${body}`, args });
  }

  // Calls a bridge command from the page; answers {ok} or {err}.
  async invoke(cmd, args = {}) {
    return this.run(
      `window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
         .then((t) => done(JSON.parse(t)), (e) => done({transport: String(e)}));`,
      cmd,
      args,
    );
  }

  // Waits (bounded) until the page's script answers true.
  async waitFor(expr, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await this.cmd('POST', '/execute/sync', { script: `return !!(${expr});`, args: [] });
      if (v) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${expr}`);
      await sleep(100);
    }
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE', signal: AbortSignal.timeout(10000) });
    } catch {}
    this.driver.kill();
  }
}
