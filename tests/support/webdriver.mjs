// A small WebDriver client for driving the real agent through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { waitingFor } from './waiting.mjs';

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
export function privateEnv(home, env) {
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
    created = await waitingFor('WebKitWebDriver starting the agent', fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
      }),
      signal: AbortSignal.timeout(timeoutMs),
    }).then((r) => r.json()));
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
// Pass the `home` of an earlier agent to start again on what it left behind.
export async function spawnAgent({ env = {}, home: reuseHome } = {}) {
  const home = reuseHome ?? mkdtempSync(join(tmpdir(), 'brenzo-e2e-'));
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
      const r = await waitingFor(`WebKitWebDriver at ${base}`, fetch(`${base}/status`, { signal: AbortSignal.timeout(5000) }));
      if (r.ok) return;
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
    const json = await waitingFor(`WebDriver ${method} ${path}`, fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    }).then((r) => r.json()));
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

  // Ends the session, which ends the agent. What the driver started and still runs 10 s later (an
  // agent whose window stayed open, a driver ended before it could end the agent) is killed: it
  // would hold the driver's output open, and the test file with it.
  async close() {
    const started = descendants(this.driver.pid);
    try {
      await waitingFor('WebDriver closing the session',
        fetch(`${this.base}/session/${this.id}`, { method: 'DELETE', signal: AbortSignal.timeout(10000) }));
    } catch {}
    this.driver.kill();
    await waitingFor(`the agent's processes ${started.join(' ')} ending`, (async () => {
      const deadline = Date.now() + 10000;
      while (started.some(running) && Date.now() < deadline) await sleep(50);
    })());
    const left = started.filter(running);
    if (left.length > 0) console.error(`[e2e] killing what still ran 10 s after the session ended: ${left.join(' ')}`);
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    this.driver.stdout?.destroy();
    this.driver.stderr?.destroy();
  }
}

// The processes whose parent is pid.
export function childPids(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function descendants(pid) {
  const out = [];
  for (const child of childPids(pid)) out.push(child, ...descendants(child));
  return out;
}

// False once the process is gone or a zombie waiting for its parent.
export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
