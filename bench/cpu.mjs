// CPU of the agent's process tree while it tracks (signed in, samples every 10 s, uploads,
// no screenshots): first with the window shown, then hidden in the tray, each averaged over
// BENCH_CPU_MIN minutes (default 10). utime + stime from /proc/<pid>/stat over the window, per
// process, as a share of one core. No WebDriver command runs inside a window.
// Beside it, what the view repaints over the window's first 30 s (bench/damage.py: XDamage on the
// private X server), which does not depend on the machine's load.
// BENCH_CPU_NO_ANIMATIONS=1 switches the page's animations off by an injected style first, to
// see what the pulsing dots cost.
// Usage: BRENZO_AGENT=<agent> tests/support/e2e_session.sh node bench/cpu.mjs   (under Xvfb)
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { CLOCK_TICKS, cpuTicks, role, sleep, tree } from './proc.mjs';
import { startTracking } from './tracking.mjs';

const MINUTES = Number(process.env.BENCH_CPU_MIN ?? 10);
const GOALS = { shown: 2, hidden: 0.5 };

function repaints(seconds) {
  const script = join(import.meta.dirname, 'damage.py');
  return new Promise((resolve) => {
    execFile('/usr/bin/python3', [script, String(seconds)], (err, out) => resolve(err ? { error: String(err) } : JSON.parse(out)));
  });
}

async function window(label, root) {
  const procs = tree(root);
  const before = procs.map((p) => cpuTicks(p.pid));
  const start = process.hrtime.bigint();
  const drawn = repaints(Math.min(30, MINUTES * 60));
  await sleep(MINUTES * 60000);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const share = (ticks) => (100 * ticks) / CLOCK_TICKS / seconds;
  let total = 0;
  const parts = procs.map((p, i) => {
    const used = cpuTicks(p.pid) - before[i];
    total += used;
    return `${role(p)} ${share(used).toFixed(2)} %`;
  });
  const ok = share(total) <= GOALS[label];
  console.log(`${label}: ${share(total).toFixed(2)} % of one core over ${(seconds / 60).toFixed(1)} min (${parts.join(', ')}); ` +
    `goal <= ${GOALS[label]} %: ${ok ? 'met' : 'NOT met'}`);
  const d = await drawn;
  console.log(`${label}: ${d.error ?? `${d.repaints_per_s} repaints a second, ${d.pixels_per_repaint} pixels each (first ${d.seconds} s)`}`);
}

const run = await startTracking({ screenshotsEnabled: false });
try {
  if (process.env.BENCH_CPU_NO_ANIMATIONS === '1') {
    await run.session.cmd('POST', '/execute/sync', {
      script: `const st = document.createElement('style'); st.textContent = '*, ::before, ::after { animation: none !important; }'; document.head.append(st);`,
      args: [],
    });
  }
  // Let the first sample and upload pass before the window opens.
  await sleep(15000);
  await window('shown', run.agent.pid);
  await run.hide();
  await sleep(5000);
  await window('hidden', run.agent.pid);
} finally {
  await run.stop();
}
