// Helpers of the observation end-to-end tests: a private Xvfb, the window helper on it,
// the real xprintidle, and a PNG reader (the agent's screenshots are checked pixel by pixel).
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { inflateSync } from 'node:zlib';
import { join } from 'node:path';

const X11_HELPER = join(import.meta.dirname, 'observe_x11.py');

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, rej) => (timer = setTimeout(() => rej(new Error(`timed out: ${what}`)), ms))),
  ]);
}

// A private Xvfb of the given screen ("WxHxD"). -noreset keeps the server (and its idle counter)
// as it is when its last client goes; -displayfd lets the server pick a free display number,
// so tests running side by side never meet.
export async function startXvfb(screen) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-noreset', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  xvfb.stderr.on('data', (d) => (log += d));
  const number = await withTimeout(
    new Promise((res, rej) => {
      let got = '';
      xvfb.stdio[3].on('data', (d) => {
        got += d;
        if (got.includes('\n')) res(got.trim());
      });
      xvfb.on('exit', (code) => rej(new Error(`Xvfb exited (${code}): ${log}`)));
    }),
    15000,
    'Xvfb start',
  );
  return {
    display: `:${number}`,
    stop: () => xvfb.kill(),
  };
}

// The window helper (observe_x11.py) on a display; `req` sends one request and awaits its answer.
export function startXHelper(display) {
  const child = spawn('/usr/bin/python3', [X11_HELPER], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  return {
    async req(request) {
      const answer = await withTimeout(
        new Promise((res) => {
          waiting.push(res);
          child.stdin.write(JSON.stringify(request) + '\n');
        }),
        10000,
        `x helper ${request.op}`,
      );
      if (answer.error) throw new Error(`x helper: ${answer.error}`);
      return answer;
    },
    close() {
      child.stdin.end();
      setTimeout(() => child.kill(), 2000).unref();
    },
  };
}

// The real xprintidle on a display: the idle time in milliseconds.
export function xprintidle(display) {
  const out = execFileSync('xprintidle', [], { env: { ...process.env, DISPLAY: display }, timeout: 5000 });
  return Number(String(out).trim());
}

export function xdotool(display, ...args) {
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 5000 });
}

// RFC 4648 with padding, one line, nothing else.
export const BASE64_RE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// The header of a PNG file given as Base64: what the IHDR chunk says.
export function pngHeader(base64) {
  const head = Buffer.from(base64.slice(0, 44), 'base64');
  if (!head.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]))) throw new Error('not a PNG');
  if (head.toString('latin1', 12, 16) !== 'IHDR') throw new Error('first chunk is not IHDR');
  return { width: head.readUInt32BE(16), height: head.readUInt32BE(20), depth: head[24], colorType: head[25] };
}

// A whole 8-bit RGBA, non-interlaced PNG to its pixels.
export function decodePng(bytes) {
  const hdr = pngHeader(bytes.subarray(0, 33).toString('base64'));
  if (hdr.depth !== 8 || hdr.colorType !== 6) throw new Error(`unexpected PNG format ${JSON.stringify(hdr)}`);
  if (bytes[28] !== 0) throw new Error('interlaced PNG');
  const idat = [];
  let sawEnd = false;
  for (let off = 8; off < bytes.length; ) {
    const len = bytes.readUInt32BE(off);
    const type = bytes.toString('latin1', off + 4, off + 8);
    if (type === 'IDAT') idat.push(bytes.subarray(off + 8, off + 8 + len));
    if (type === 'IEND') sawEnd = true;
    off += 12 + len;
  }
  if (!sawEnd) throw new Error('PNG without IEND');
  const raw = inflateSync(Buffer.concat(idat));
  const { width, height } = hdr;
  const stride = width * 4;
  if (raw.length !== height * (stride + 1)) throw new Error(`PNG data of ${raw.length} bytes for ${width}x${height}`);
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = out.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? out.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? row[i - 4] : 0;
      const b = prev[i];
      const c = i >= 4 ? prev[i - 4] : 0;
      let p;
      switch (filter) {
        case 0: p = 0; break;
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) >> 1; break;
        case 4: {
          const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new Error(`bad filter ${filter} on row ${y}`);
      }
      row[i] = (line[i] + p) & 0xff;
    }
  }
  return { width, height, rgba: out, pixel: (px, py) => [...out.subarray((py * width + px) * 4, (py * width + px) * 4 + 4)] };
}
