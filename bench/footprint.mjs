// Memory of the whole agent (UI, web and network processes) after its page has loaded,
// beside Chromium showing a trivial page in an app window, measured in the same run.
// PSS from /proc/<pid>/smaps_rollup, so pages shared between the processes count once.
// Usage: BRENZO_AGENT=<agent> node bench/footprint.mjs   (under Xvfb and a session bus)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAgent } from '../tests/support/webdriver.mjs';
import { agentProcess, isolatedPssKb, mb, pssKb, sleep, tree, ussKb } from './proc.mjs';

// Other programs on the machine that map the same libraries (another WebKit or Chromium) lower
// PSS and USS alike; PSS as if the tree ran alone (see isolatedPssKb) does not move with them.
function measure(root, marker) {
  const procs = tree(root, marker).map((p) => ({ ...p, pss: pssKb(p.pid), uss: ussKb(p.pid) }));
  return { procs, total: procs.reduce((a, p) => a + p.pss, 0), uss: procs.reduce((a, p) => a + p.uss, 0) };
}

// Waits until the tree's PSS stops moving (within 1 % over 2 s), at most `maxMs`.
async function settled(root, marker, maxMs = 30000) {
  const deadline = Date.now() + maxMs;
  let last = measure(root, marker);
  for (;;) {
    await sleep(2000);
    const now = measure(root, marker);
    if (Math.abs(now.total - last.total) <= last.total * 0.01 || Date.now() > deadline) {
      return { ...now, alone: isolatedPssKb(now.procs.map((p) => p.pid)) };
    }
    last = now;
  }
}

function show(label, m) {
  console.log(`${label}: ${mb(m.total)} PSS (USS ${mb(m.uss)}, PSS alone ${mb(m.alone)}) in ${m.procs.length} processes`);
  for (const p of m.procs.sort((a, b) => b.pss - a.pss)) console.log(`    ${mb(p.pss).padStart(9)} (USS ${mb(p.uss)})  ${p.name} (${p.pid})`);
}

async function agentFootprint() {
  const s = await startAgent();
  try {
    await s.waitFor(`document.readyState === 'complete' && location.href.startsWith('agent://localhost/')`);
    await s.waitFor(`document.getElementById('root') && document.getElementById('root').childElementCount > 0`);
    return await settled(agentProcess(s).pid);
  } finally {
    await s.close();
    rmSync(s.home, { recursive: true, force: true });
  }
}

async function chromiumFootprint() {
  const dir = mkdtempSync(join(tmpdir(), 'brenzo-chromium-'));
  const page = join(dir, 'trivial.html');
  writeFileSync(page, '<!doctype html><html><head><title>Trivial</title></head><body><p>Hello.</p></body></html>');
  const profile = join(dir, 'profile');
  const args = [
    `--app=file://${page}`, '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--window-size=380,640',
    // Keeps it from asking the desktop keyring for a password store (a prompt under a test bus).
    '--password-store=basic',
  ];
  const chromium = spawn(process.env.CHROMIUM ?? 'chromium', args, { stdio: 'ignore', env: { ...process.env, HOME: dir } });
  try {
    await sleep(3000);
    return await settled(chromium.pid, profile);
  } finally {
    chromium.kill('SIGTERM');
    await Promise.race([new Promise((r) => chromium.once('exit', r)), sleep(5000)]);
    if (chromium.exitCode === null) chromium.kill('SIGKILL');
    for (const p of tree(chromium.pid, profile)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    rmSync(dir, { recursive: true, force: true });
  }
}

// The web process's heap depends on when its collector last ran, so each side is measured
// a few times, alternating, and the medians are compared.
const RUNS = Number(process.env.FOOTPRINT_RUNS ?? 3);
const agents = [];
const chromiums = [];
for (let i = 0; i < RUNS; i++) {
  agents.push(await agentFootprint());
  show(`agent (WebKitGTK), its page loaded, run ${i + 1}`, agents.at(-1));
  chromiums.push(await chromiumFootprint());
  show(`Chromium --app, trivial page, run ${i + 1}`, chromiums.at(-1));
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const agent = median(agents.map((m) => m.total));
const chromium = median(chromiums.map((m) => m.total));
const ratio = agent / chromium;
console.log(`median of ${RUNS}: agent ${mb(agent)}, Chromium ${mb(chromium)}`);
const agentUss = median(agents.map((m) => m.uss));
const chromiumUss = median(chromiums.map((m) => m.uss));
console.log(`USS, median of ${RUNS}: agent ${mb(agentUss)}, Chromium ${mb(chromiumUss)}, ratio ${(agentUss / chromiumUss).toFixed(2)}`);
const agentAlone = median(agents.map((m) => m.alone));
const chromiumAlone = median(chromiums.map((m) => m.alone));
console.log(`PSS as if alone, median of ${RUNS}: agent ${mb(agentAlone)}, Chromium ${mb(chromiumAlone)}, ratio ${(agentAlone / chromiumAlone).toFixed(2)}`);
console.log(`agent / Chromium = ${ratio.toFixed(2)} (goal <= 0.55: ${ratio <= 0.55 ? 'met' : 'NOT met'})`);
