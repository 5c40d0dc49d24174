// What the benchmarks read of a process tree from /proc: the processes, their memory (PSS),
// CPU time, open descriptors and threads.
import { closeSync, openSync, readFileSync, readSync, readdirSync } from 'node:fs';

// Clock ticks per second of utime and stime in /proc/<pid>/stat (USER_HZ, 100 on Linux).
export const CLOCK_TICKS = 100;

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const close = text.lastIndexOf(')');
  return { name: text.slice(text.indexOf('(') + 1, close), fields: text.slice(close + 2).split(' ') };
}

export function processes() {
  const all = [];
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const { name, fields } = stat(e);
      if (fields[0] === 'Z') continue;
      const cmdline = readFileSync(`/proc/${e}/cmdline`, 'utf8').replaceAll('\0', ' ');
      all.push({ pid: Number(e), ppid: Number(fields[1]), name, cmdline });
    } catch {}
  }
  return all;
}

// The root and every descendant, plus any process that names `marker` on its command line
// (helpers that detach from the tree still belong to the browser that started them).
export function tree(root, marker) {
  const all = processes();
  const inTree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!inTree.has(p.pid) && (inTree.has(p.ppid) || (marker && p.cmdline.includes(marker)))) {
        inTree.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => inTree.has(p.pid));
}

// The agent is the web driver's child that runs our binary.
export function agentProcess(session) {
  const agent = processes().find((p) => p.ppid === session.driver.pid && p.name.startsWith('brenzotrak-agen'));
  if (!agent) throw new Error('agent process not found');
  return agent;
}

export function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Private memory (USS): pages of this process alone.
export function ussKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return [...text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)].reduce((a, m) => a + Number(m[1]), 0);
  } catch {
    return 0;
  }
}

// utime + stime in clock ticks, with those of its children that have ended (the short helper
// processes it starts, such as the idle-time query), or 0 once the process is gone.
export function cpuTicks(pid) {
  try {
    const { fields } = stat(pid);
    return Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]);
  } catch {
    return 0;
  }
}

const count = (dir) => {
  try {
    return readdirSync(dir).length;
  } catch {
    return 0;
  }
};
export const fdCount = (pid) => count(`/proc/${pid}/fd`);
export const threadCount = (pid) => count(`/proc/${pid}/task`);

// Threads of pools that start on demand and leave after a spell of idleness: our task runtime's,
// and JavaScriptCore's collector helpers (in every process that runs a script context).
const POOLED = /^(brenzo-worker|brenzo-blocking|HeapHelper|.*ollector Thread)$/;
export function pooledThreadCount(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).filter((t) => {
      try {
        return POOLED.test(readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
      } catch {
        return false;
      }
    }).length;
  } catch {
    return 0;
  }
}

// A short label for an agent-tree process: agent, web, network.
export function role(p) {
  if (p.name.startsWith('WebKitWebProc')) return 'web';
  if (p.name.startsWith('WebKitNetwork')) return 'network';
  if (p.name.startsWith('brenzotrak')) return 'agent';
  return p.name;
}

export const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// PSS of a group of processes as if nothing else ran on the machine: each resident page counts
// 1/n, n being how many processes of the group map it, whoever else maps it too. On a shared
// machine another WebKit or Chromium maps the same libraries and lowers the plain PSS; this
// figure does not move with them. Reads /proc/<pid>/pagemap (page frame numbers need root).
const PAGE = 4096;
function residentFrames(pid) {
  const frames = [];
  let fd;
  try {
    fd = openSync(`/proc/${pid}/pagemap`, 'r');
    let range = null;
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) /);
      if (head) range = [parseInt(head[1], 16), parseInt(head[2], 16)];
      const rss = line.match(/^Rss:\s+(\d+) kB/);
      if (!rss || !range || Number(rss[1]) === 0) continue;
      const pages = (range[1] - range[0]) / PAGE;
      const buf = Buffer.alloc(Math.min(pages, 65536) * 8);
      for (let done = 0; done < pages; ) {
        const n = Math.min(pages - done, buf.length / 8);
        readSync(fd, buf, 0, n * 8, (range[0] / PAGE + done) * 8);
        for (let i = 0; i < n; i++) {
          const entry = buf.readBigUInt64LE(i * 8);
          if (entry >> 63n) frames.push(entry & ((1n << 55n) - 1n));
        }
        done += n;
      }
    }
  } catch {
    return [];
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
  return frames;
}

export function isolatedPssKb(pids) {
  const perPid = pids.map((pid) => residentFrames(pid));
  const mappers = new Map();
  for (const frames of perPid) for (const f of new Set(frames)) mappers.set(f, (mappers.get(f) ?? 0) + 1);
  let pages = 0;
  for (const frames of perPid) for (const f of frames) pages += 1 / mappers.get(f);
  return (pages * PAGE) / 1024;
}
