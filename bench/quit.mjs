// How long the agent takes to end on SIGTERM (as a desktop session ending sends it), from the
// signal to the process being gone: with an upload of 3 records and one of 20,000 (a day offline)
// waiting on a server that never answers, and with nothing under way, in alternating runs. Each
// run with records checks that all of them are queued again at the next start.
// Goal: a few seconds at most, whatever the server does (the page's wait is bounded at 4 s).
// Usage: BRENZO_AGENT=<agent> node bench/quit.mjs   (under Xvfb and tests/support/e2e_session.sh)
import { readFileSync } from 'node:fs';
import { OrgServer } from '../tests/support/org-server.mjs';
import { agentPid, click, find, signIn, sleep, startPage } from '../tests/support/flows.mjs';
import { running } from '../tests/support/webdriver.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const SYNC = '/api/v1/agent/sync';

const carriesRecords = (e) => e.path === SYNC && (e.body?.events ?? []).length > 0;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const record = (i) => ({ event_type: 'app_usage', app_name: 'calc', window_title: `w${i}`, url: null,
  duration_seconds: 10, timestamp: '2026-12-14T09:00:00.000Z', metadata: null });

// Pushes n records from the page, one bridge call each, in one script.
const pushAll = `
  const bridge = window.webkit.messageHandlers.brenzo;
  (async () => {
    for (let i = 1; i <= arguments[0]; i++) {
      const event = { ...arguments[1], window_title: 'w' + i };
      await bridge.postMessage(JSON.stringify({ cmd: 'push_activity', args: { event } }));
    }
  })().then(() => done(true), (e) => done(String(e)));`;

async function quitOnce(inFlight) {
  const org = new OrgServer();
  org.config.activitySyncIntervalSeconds = 5;
  org.config.screenshotsEnabled = false;
  await org.listen();
  let s = await startPage();
  try {
    await signIn(s, org);
    if (inFlight > 0) {
      org.respond = (e) => (carriesRecords(e) ? { never: true } : undefined);
      const pushed = await s.run(pushAll, inFlight, record(0));
      if (pushed !== true) throw new Error(`pushing: ${pushed}`);
    }
    await click(s, 'button[aria-label="Start tracking"]');
    await find(s, 'button[aria-label="Stop tracking"]');
    await org.waitForRequests(SYNC, 1, 10000);
    if (inFlight > 0) {
      const deadline = Date.now() + 60000;
      while (!org.requests.some((e) => carriesRecords(e) && e.body.events.length === inFlight)) {
        if (Date.now() > deadline) throw new Error('no upload under way');
        await sleep(20);
      }
    }
    const pid = agentPid(s);
    const start = process.hrtime.bigint();
    process.kill(pid, 'SIGTERM');
    while (running(pid)) await sleep(2);
    const took = Number(process.hrtime.bigint() - start) / 1e6;
    await s.close();
    if (inFlight > 0) {
      s = await startPage({ home: s.home });
      const queued = (await s.invoke('pending_activity_count')).ok;
      if (queued < inFlight) throw new Error(`${queued} of ${inFlight} records queued after the restart`);
    }
    return took;
  } finally {
    await s.close();
    await org.close();
  }
}

const small = [];
const large = [];
const idle = [];
const loads = [load()];
for (let i = 0; i < RUNS; i++) {
  small.push(await quitOnce(3));
  large.push(await quitOnce(20000));
  idle.push(await quitOnce(0));
  loads.push(load());
}
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
console.log(`SIGTERM to gone, an upload of 3 records waiting on a silent server:      median ${median(small).toFixed(0)} ms (runs: ${fmt(small)})`);
console.log(`SIGTERM to gone, an upload of 20,000 records waiting on a silent server: median ${median(large).toFixed(0)} ms (runs: ${fmt(large)})`);
console.log(`SIGTERM to gone, nothing under way:                                     median ${median(idle).toFixed(0)} ms (runs: ${fmt(idle)})`);
console.log('every record of every batch was queued again at the next start');
console.log(`goal: a few seconds at most (the page's part is bounded at 4000 ms); load averages during the runs: ${loads.join(' | ')}`);
process.exit(0);
