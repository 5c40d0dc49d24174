// An hour of tracking under Xvfb against the test organisation server: samples every 10 s,
// uploads every 5 s, a screenshot every 30 s, the server failing one upload in four (activity
// and screenshots alike). Reports the tree's PSS every 5 minutes, the CPU time used, and the
// open descriptors and threads per process at 5 minutes and at the end.
// Goals: PSS at the end <= 1.05 x PSS at 5 minutes; descriptors and threads do not grow.
// BENCH_SOAK_MIN (default 60) shortens the run for trying; below 10 minutes it reports every minute.
// Usage: BRENZO_AGENT=<agent> tests/support/e2e_session.sh node bench/soak.mjs   (under Xvfb)
import { execFile } from 'node:child_process';
import { CLOCK_TICKS, cpuTicks, fdCount, mb, pooledThreadCount, pssKb, role, sleep, threadCount, tree, ussKb } from './proc.mjs';
import { startTracking } from './tracking.mjs';

const MINUTES = Number(process.env.BENCH_SOAK_MIN ?? 60);
const STEP_MIN = MINUTES < 10 ? 1 : 5;
const UPLOADS = ['/api/v1/agent/sync', '/api/v1/agent/screenshot'];

// Every fourth answer on each upload path is a server error; the rest go to the server itself.
function failOneInFour(server) {
  const answer = server.answerNext.bind(server);
  for (const path of UPLOADS) {
    for (let i = 1; i <= MINUTES * 60; i++) {
      if (i % 4 === 0) answer(path, { status: 500, body: { error: { code: 'INTERNAL', message: 'Try again' } } });
      else answer(path, { status: 200, body: { success: true } });
    }
  }
}

// Descriptors and threads come and go with an upload or a capture in flight, so each is the
// least of five looks over ten seconds: what stays open, not what a request holds a moment.
// Threads of on-demand pools (see pooledThreadCount) are counted apart: they grow with the
// work in flight and leave when idle, so only the others are held to "unchanged".
// USS (private memory) beside PSS; both move when other programs on the machine map the same
// libraries, so a soak is best read on a quiet machine.
async function snapshot(root) {
  const procs = tree(root);
  const least = procs.map(() => ({ fds: Infinity, threads: Infinity, pooled: Infinity }));
  for (let i = 0; i < 5; i++) {
    procs.forEach((p, j) => {
      least[j].fds = Math.min(least[j].fds, fdCount(p.pid));
      least[j].threads = Math.min(least[j].threads, threadCount(p.pid) - pooledThreadCount(p.pid));
      least[j].pooled = Math.min(least[j].pooled ?? Infinity, pooledThreadCount(p.pid));
    });
    if (i < 4) await sleep(2000);
  }
  return procs.map((p, j) => ({ role: role(p), pid: p.pid, pss: pssKb(p.pid), uss: ussKb(p.pid), ...least[j] }));
}
const line = (snap) => snap.map((p) => `${p.role} ${mb(p.pss)} (USS ${mb(p.uss)}), ${p.fds} fds, ${p.threads} threads (+${p.pooled} pooled)`).join('; ');
const total = (snap, key = 'pss') => snap.reduce((a, p) => a + p[key], 0);

// A user at the machine now and then, so the samples are not all idle.
const nudge = () => execFile('xdotool', ['mousemove_relative', '--', '1', '1'], () => {});

const run = await startTracking(
  { screenshotIntervalSeconds: 30, activitySyncIntervalSeconds: 5, heartbeatIntervalSeconds: 5, screenshotsEnabled: true },
  failOneInFour,
);
try {
  const root = run.agent.pid;
  const cpuStart = tree(root).map((p) => ({ role: role(p), pid: p.pid, ticks: cpuTicks(p.pid) }));
  const started = Date.now();
  const first = await snapshot(root);
  console.log(`0 min: ${mb(total(first))} PSS, ${mb(total(first, 'uss'))} USS (${line(first)})`);
  let reference;
  let last;
  for (let m = STEP_MIN; m <= MINUTES; m += STEP_MIN) {
    while (Date.now() < started + m * 60000) {
      nudge();
      await sleep(Math.min(60000, started + m * 60000 - Date.now()));
    }
    last = await snapshot(root);
    if (!reference && m >= Math.min(5, MINUTES)) reference = last;
    console.log(`${m} min: ${mb(total(last))} PSS, ${mb(total(last, 'uss'))} USS (${line(last)})`);
  }
  const cpu = cpuStart.map((p) => `${p.role} ${((cpuTicks(p.pid) - p.ticks) / CLOCK_TICKS).toFixed(1)} s`);
  const seconds = (Date.now() - started) / 1000;
  const used = cpuStart.reduce((a, p) => a + cpuTicks(p.pid) - p.ticks, 0) / CLOCK_TICKS;
  console.log(`CPU time over ${(seconds / 60).toFixed(0)} min: ${used.toFixed(1)} s (${(100 * used / seconds).toFixed(2)} % of one core; ${cpu.join(', ')})`);
  const uploads = UPLOADS.map((p) => `${run.server.requestsTo(p).length} to ${p}`).join(', ');
  console.log(`requests: ${uploads}`);
  const growth = total(last) / total(reference);
  const ussGrowth = total(last, 'uss') / total(reference, 'uss');
  console.log(`PSS at the end / PSS at ${Math.min(5, MINUTES)} min = ${growth.toFixed(3)} (goal <= 1.05: ${growth <= 1.05 ? 'met' : 'NOT met'}); ` +
    `USS ${ussGrowth.toFixed(3)}`);
  // A process holding fewer at the end than at 5 minutes (a keep-alive connection closed) has
  // not leaked; one holding more has.
  const grew = reference.filter((r) => {
    const end = last.find((p) => p.pid === r.pid);
    return !end || end.fds > r.fds || end.threads > r.threads;
  });
  const pairs = reference.map((r) => {
    const end = last.find((p) => p.pid === r.pid) ?? { fds: '-', threads: '-' };
    return `${r.role} ${r.fds} -> ${end.fds} fds, ${r.threads} -> ${end.threads} threads`;
  });
  console.log(`descriptors and threads, ${Math.min(5, MINUTES)} min -> end: ${pairs.join('; ')} ` +
    `(goal no growth: ${grew.length ? `NOT met (${grew.map((r) => r.role).join(', ')})` : 'met'})`);
} finally {
  await run.stop();
}
