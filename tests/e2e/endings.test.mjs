// A batch on its way to the server lives in the queue's file, not in the page: however the agent
// ends while an upload waits on a server that never answers (the desktop session's SIGTERM to
// every process of the agent at once, SIGTERM with SIGHUP, SIGKILL, the X server gone, the page's
// web process killed, a day's backlog in one batch), every record of the batch is there at the
// next start, or goes out once the page is back. The real agent as the test's own child, on its
// own X server where a test takes the X server away, against organisation servers on 127.0.0.1.
import { test } from '../support/e2e_test.mjs';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { spawnAgent, childPids, running } from '../support/webdriver.mjs';
import { click, find, signIn, sleep, until, uploadingServer, writerRecord } from '../support/flows.mjs';

const SYNC = '/api/v1/agent/sync';
const LOGOUT = '/api/v1/agent/logout';
const SECRET = 'Board minutes - confidential';
const PAGE_READY = `document.readyState === 'complete' && location.href.startsWith('agent://localhost/')
  && document.querySelector('#root')?.children.length > 0`;

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const webProcesses = (pid) => childPids(pid).filter((p) => comm(p).startsWith('WebKitWebProces'));
const titlesIn = (requests) => requests.flatMap((r) => (r.body?.events ?? []).map((e) => e.windowTitle));
const carriesRecords = (entry) => entry.path === SYNC && (entry.body?.events ?? []).length > 0;
const ours = (titles) => titles.filter((t) => t.startsWith(SECRET));

// How the agent ended ({code, signal}), or 'still running' 20 s on.
const exitOf = (agent) => Promise.race([agent.exited, sleep(20000).then(() => 'still running')]);

const server = uploadingServer;

const record = (i) => writerRecord(`${SECRET} ${i}`);

// Pushes records first..last from the page, one bridge call each, in one script.
async function queueRecords(s, first, last) {
  const answer = await s.run(
    `(async () => {
       let n = 0;
       for (let i = arguments[0]; i <= arguments[1]; i++) {
         const event = { ...arguments[2], window_title: arguments[2].window_title + ' ' + i };
         n = JSON.parse(await window.webkit.messageHandlers.brenzo.postMessage(JSON.stringify({ cmd: 'push_activity', args: { event } }))).ok;
       }
       return n;
     })().then(done, (e) => done(String(e)));`,
    first,
    last,
    { ...record(0), window_title: SECRET },
  );
  assert.equal(typeof answer, 'number', `pushing records: ${answer}`);
}

// An agent of our own: its exit is ours to see, its display may be a private one.
async function start({ home, env } = {}) {
  const agent = await spawnAgent({ home, env });
  const s = await agent.attach();
  await s.waitFor(PAGE_READY, 30000);
  return { agent, s };
}

async function stop({ agent, s }) {
  await s?.close().catch(() => {});
  if (running(agent.proc.pid)) agent.proc.kill('SIGKILL');
  await agent.exited;
}

async function startTracking(s, org) {
  const before = org.requestsTo(SYNC).length;
  await click(s, 'button[aria-label="Start tracking"]');
  await find(s, 'button[aria-label="Stop tracking"]');
  await org.waitForRequests(SYNC, before + 1, 15000);
}

// Signed in and tracking, `count` records queued, and an upload carrying them waiting on a server
// that took it and never answers.
async function uploadWaiting(run, org, count) {
  await signIn(run.s, org);
  org.respond = (entry) => (carriesRecords(entry) ? { never: true } : undefined);
  await queueRecords(run.s, 1, count);
  await startTracking(run.s, org);
  await until('the upload carrying the records', () => org.requests.some((r) => ours(titlesIn([r])).length === count), 60000);
}

// A private X server, so that a test can take it away from the agent.
async function privateDisplay() {
  const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    proc.once('exit', () => reject(new Error('Xvfb did not start')));
    setTimeout(() => reject(new Error('Xvfb did not say its display')), 15000);
  });
  return { display: `:${number}`, kill: () => proc.kill('SIGKILL'), proc };
}

const endings = [
  {
    name: 'SIGTERM to the agent and its WebKit processes at once',
    end: ({ agent }) => {
      const pids = [agent.proc.pid, ...childPids(agent.proc.pid)];
      for (const pid of pids) process.kill(pid, 'SIGTERM');
    },
  },
  {
    name: 'SIGTERM and SIGHUP to the agent together, as when the desktop session ends',
    end: ({ agent }) => {
      process.kill(agent.proc.pid, 'SIGTERM');
      process.kill(agent.proc.pid, 'SIGHUP');
    },
  },
  { name: 'SIGKILL', end: ({ agent }) => process.kill(agent.proc.pid, 'SIGKILL') },
  { name: 'the X server gone', privateX: true, end: (_run, x) => x.kill() },
];

for (const ending of endings) {
  test(`an upload waits on a silent server, then ${ending.name}: every record of the batch is queued at the next start`, async () => {
    const org = await server();
    const x = ending.privateX ? await privateDisplay() : null;
    const env = x ? { DISPLAY: x.display, WAYLAND_DISPLAY: '' } : {};
    let run = await start({ env });
    const home = run.agent.home;
    try {
      await uploadWaiting(run, org, 3);
      ending.end(run, x);
      await Promise.race([run.agent.exited, sleep(20000).then(() => assert.fail(`the agent still runs: ${run.agent.stderr()}`))]);
      await stop(run);
      x?.kill();

      run = await start({ home });
      const queued = ours((await run.s.invoke('drain_activities')).ok.map((e) => e.window_title));
      assert.deepEqual(queued, [1, 2, 3].map((i) => `${SECRET} ${i}`), run.agent.stderr());
    } finally {
      await stop(run);
      x?.kill();
      await org.close();
    }
  });
}

test("the page's web process killed while an upload waits on a silent server: once the page is back, the batch goes out", async () => {
  const org = await server();
  const run = await start();
  const sessions = [run.s];
  try {
    await uploadWaiting(run, org, 3);
    const pages = webProcesses(run.agent.proc.pid);
    assert.equal(pages.length, 1, 'the page has one web process');
    process.kill(pages[0], 'SIGKILL');
    // The server answers again; the page comes back signed in, with tracking off as at start-up.
    org.respond = null;
    const before = org.requests.length;
    await until('the page back', async () => {
      try {
        const s = await run.agent.attach(5000);
        sessions.push(s);
        await s.waitFor(PAGE_READY, 10000);
        await find(s, 'button[aria-label="Start tracking"]', 20000);
        run.s = s;
        return true;
      } catch {
        return false;
      }
    }, 60000);
    await startTracking(run.s, org);
    await until('the batch sent again', () => ours(titlesIn(org.requests.slice(before))).length >= 3, 30000);
    assert.deepEqual(ours(titlesIn(org.requests.slice(before))), [1, 2, 3].map((i) => `${SECRET} ${i}`));
    assert.equal(run.agent.proc.exitCode, null, 'the agent never ended');
  } finally {
    for (const s of sessions) await s.close().catch(() => {});
    await stop(run);
    await org.close();
  }
});

// A day offline: the queue full (20,000 records), all of them in the first upload after the
// server is back, which then never answers; the agent ends each way it can, within its bound,
// and the next agent finds every one of them queued, in order. `end` answers the agent that runs
// afterwards, when the ending itself starts one.
const fullBatchEndings = [
  {
    name: 'SIGTERM to the agent',
    end: async ({ agent }) => {
      process.kill(agent.proc.pid, 'SIGTERM');
    },
    ends: { code: null, signal: 'SIGTERM' },
  },
  {
    name: 'SIGTERM, then SIGHUP, to the agent and its WebKit processes at once',
    end: async ({ agent }) => {
      const pids = [agent.proc.pid, ...childPids(agent.proc.pid)];
      for (const pid of pids) process.kill(pid, 'SIGTERM');
      for (const pid of pids) process.kill(pid, 'SIGHUP');
    },
    ends: { code: null, signal: 'SIGTERM' },
  },
  {
    name: 'SIGKILL',
    end: async ({ agent }) => {
      process.kill(agent.proc.pid, 'SIGKILL');
    },
    ends: { code: null, signal: 'SIGKILL' },
  },
  {
    name: 'tracking stopped and the window closed',
    end: async ({ s }) => {
      await click(s, 'button[aria-label="Stop tracking"]');
      await find(s, 'button[aria-label="Start tracking"]');
      await s.cmd('POST', '/execute/sync', { script: 'setTimeout(() => window.close(), 0); return true;', args: [] }).catch(() => {});
    },
    ends: { code: 0, signal: null },
  },
  {
    // The page takes 3 s over its part of the way out; the second start comes 0.5 s into it,
    // waits for the first agent to end and runs in its place.
    name: 'the window closed and the agent started again while the first is still ending',
    end: async ({ s, agent }) => {
      await click(s, 'button[aria-label="Stop tracking"]');
      await find(s, 'button[aria-label="Start tracking"]');
      await s.cmd('POST', '/execute/sync', {
        script: 'window.__brenzoQuit = () => new Promise((r) => setTimeout(() => r(null), 3000)); setTimeout(() => window.close(), 0); return true;',
        args: [],
      }).catch(() => {});
      await sleep(500);
      assert.equal(agent.proc.exitCode, null, 'the first agent is still on its way out');
      return start({ home: agent.home });
    },
    ends: { code: 0, signal: null },
  },
];

for (const ending of fullBatchEndings) {
  test(`a day offline, 20,000 records in one batch on a silent server, then ${ending.name}: ended within its bound, all 20,000 queued afterwards`, async () => {
    const org = await server();
    let run = await start();
    let next;
    const home = run.agent.home;
    try {
      await uploadWaiting(run, org, 20000);
      const started = Date.now();
      next = await ending.end(run);
      const result = await exitOf(run.agent);
      const took = Date.now() - started;
      assert.deepEqual(result, ending.ends, run.agent.stderr());
      assert.ok(took < 8000, `the agent took ${took} ms to end`);
      await stop(run);

      run = next ?? (await start({ home }));
      assert.match(run.agent.stderr(), next ? /has ended; this one takes over/ : /^/);
      assert.deepEqual(await run.s.invoke('pending_activity_count'), { ok: 20000 }, run.agent.stderr());
      const queued = (await run.s.invoke('drain_activities')).ok.map((e) => e.window_title);
      assert.deepEqual(queued, Array.from({ length: 20000 }, (_, i) => `${SECRET} ${i + 1}`));
    } finally {
      await stop(run);
      if (next && next !== run) await stop(next);
      await org.close();
    }
  });
}

// Only the page ends: it is reloaded (WebDriver's refresh, as the window's own Reload does) with
// the largest upload it can have under way on a silent server, and with an upload of an empty
// queue. The agent runs on; the new page finds every record queued again once, in order (put back
// by the former page's cut-short upload or, failing that, by the agent), and an empty upload
// leaves nothing behind.
for (const count of [20000, 0]) {
  test(`the page reloaded while an upload of ${count} records waits on a silent server: the agent runs on, ${count} queued again`, async () => {
    const org = await server();
    const run = await start();
    try {
      if (count > 0) {
        await uploadWaiting(run, org, count);
      } else {
        await signIn(run.s, org);
        org.respond = (entry) => (entry.path === SYNC ? { never: true } : undefined);
        await startTracking(run.s, org);
      }
      await run.s.cmd('POST', '/refresh', {});
      await run.s.waitFor(PAGE_READY, 30000);
      await find(run.s, 'button[aria-label="Start tracking"]', 20000);
      assert.equal(run.agent.proc.exitCode, null, 'the agent runs on');
      assert.deepEqual(await run.s.invoke('pending_activity_count'), { ok: count }, run.agent.stderr());
      const queued = (await run.s.invoke('drain_activities')).ok.map((e) => e.window_title);
      assert.deepEqual(queued, Array.from({ length: count }, (_, i) => `${SECRET} ${i + 1}`));
    } finally {
      await stop(run);
      await org.close();
    }
  });
}

test('a batch the server took is not queued again when the agent then quits normally', async () => {
  const org = await server();
  let run = await start();
  const home = run.agent.home;
  try {
    await signIn(run.s, org);
    await queueRecords(run.s, 1, 3);
    await startTracking(run.s, org);
    await until('the batch taken', () => ours(titlesIn(org.requests)).length >= 3);
    await click(run.s, 'button[aria-label="Stop tracking"]');
    await run.s.cmd('POST', '/execute/sync', { script: 'setTimeout(() => window.close(), 0); return true;', args: [] }).catch(() => {});
    assert.deepEqual(await exitOf(run.agent), { code: 0, signal: null });
    await stop(run);

    run = await start({ home });
    const queued = ours((await run.s.invoke('drain_activities')).ok.map((e) => e.window_title));
    assert.deepEqual(queued, []);
    assert.deepEqual(ours(titlesIn(org.requests)), [1, 2, 3].map((i) => `${SECRET} ${i}`), 'sent once');
  } finally {
    await stop(run);
    await org.close();
  }
});

test('SIGTERM and SIGHUP together while a sign-out waits on a silent server: the logout call still leaves', async () => {
  const org = await server();
  const run = await start();
  try {
    await signIn(run.s, org);
    await queueRecords(run.s, 1, 3);
    org.respond = (entry) => (entry.path === SYNC || entry.path === LOGOUT ? { never: true } : undefined);
    await click(run.s, 'button[aria-label="Sign out"]');
    await find(run.s, '#agent-email');
    await until('the final batch', () => org.requests.some(carriesRecords));
    process.kill(run.agent.proc.pid, 'SIGTERM');
    process.kill(run.agent.proc.pid, 'SIGHUP');
    const result = await exitOf(run.agent);
    assert.deepEqual(result, { code: null, signal: 'SIGTERM' }, run.agent.stderr());
    assert.equal(org.requestsTo(LOGOUT).length, 1, 'the logout call reached the server');
  } finally {
    await stop(run);
    await org.close();
  }
});

test('a close whose way out a signal interrupts ends the process by that signal', async () => {
  const run = await start();
  try {
    await run.s.cmd('POST', '/execute/sync', {
      script: 'window.__brenzoQuit = () => new Promise((r) => setTimeout(() => r(null), 2000)); setTimeout(() => window.close(), 0); return true;',
      args: [],
    }).catch(() => {});
    await sleep(700);
    assert.equal(run.agent.proc.exitCode, null, 'still on its way out');
    process.kill(run.agent.proc.pid, 'SIGTERM');
    const result = await exitOf(run.agent);
    assert.deepEqual(result, { code: null, signal: 'SIGTERM' }, run.agent.stderr());
  } finally {
    await stop(run);
  }
});

test("a page stuck in a loop of its own: the agent ends at its bound and its web process goes with it", async () => {
  const run = await start();
  try {
    const pages = webProcesses(run.agent.proc.pid);
    assert.equal(pages.length, 1);
    await run.s.cmd('POST', '/execute/sync', { script: 'setTimeout(() => { for (;;) {} }, 200); return true;', args: [] });
    await sleep(700);
    process.kill(run.agent.proc.pid, 'SIGTERM');
    const result = await exitOf(run.agent);
    assert.deepEqual(result, { code: null, signal: 'SIGTERM' }, run.agent.stderr());
    await sleep(1000);
    assert.deepEqual(pages.filter(running), [], 'no web process left a second after the agent');
  } finally {
    await stop(run);
  }
});
