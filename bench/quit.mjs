// How long the agent takes to end on SIGTERM (as a desktop session ending sends it), from the
// signal to the process being gone: with an upload waiting on a server that never answers, whose
// batch the page must put back first, and with nothing under way, in alternating runs.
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

async function quitOnce(inFlight) {
  const org = new OrgServer();
  org.config.activitySyncIntervalSeconds = 5;
  org.config.screenshotsEnabled = false;
  await org.listen();
  const s = await startPage();
  try {
    await signIn(s, org);
    await click(s, 'button[aria-label="Start tracking"]');
    await find(s, 'button[aria-label="Stop tracking"]');
    await org.waitForRequests(SYNC, 1, 10000);
    if (inFlight) {
      org.respond = (e) => (carriesRecords(e) ? { never: true } : undefined);
      for (let i = 1; i <= 3; i++) {
        await s.invoke('push_activity', { event: { event_type: 'app_usage', app_name: 'calc', window_title: `w${i}`, url: null,
          duration_seconds: 10, timestamp: '2026-12-14T09:00:00.000Z', metadata: null } });
      }
      const deadline = Date.now() + 20000;
      while (!org.requests.some(carriesRecords)) {
        if (Date.now() > deadline) throw new Error('no upload under way');
        await sleep(20);
      }
    }
    const pid = agentPid(s);
    const start = process.hrtime.bigint();
    process.kill(pid, 'SIGTERM');
    while (running(pid)) await sleep(2);
    return Number(process.hrtime.bigint() - start) / 1e6;
  } finally {
    await s.close();
    await org.close();
  }
}

const withUpload = [];
const idle = [];
const loads = [load()];
for (let i = 0; i < RUNS; i++) {
  withUpload.push(await quitOnce(true));
  idle.push(await quitOnce(false));
  loads.push(load());
}
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
console.log(`SIGTERM to gone, an upload waiting on a silent server: median ${median(withUpload).toFixed(0)} ms (runs: ${fmt(withUpload)})`);
console.log(`SIGTERM to gone, nothing under way:                     median ${median(idle).toFixed(0)} ms (runs: ${fmt(idle)})`);
console.log(`goal: a few seconds at most (the page's part is bounded at 4000 ms); load averages during the runs: ${loads.join(' | ')}`);
process.exit(0);
