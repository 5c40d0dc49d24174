// A stand-in for the organisation's server, on 127.0.0.1 only: the seven agent calls with
// scriptable answers and a log of every request. Used by the end-to-end tests, and by hand:
//   node tests/support/org-server.mjs [--port 8787]
// then sign in to http://127.0.0.1:8787 as worker@company.test / correct-horse.
import http from 'node:http';
import { waitingFor } from './waiting.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class OrgServer {
  constructor() {
    this.requests = [];
    this.overrides = new Map(); // path -> [answers], each used once
    this.respond = null; // entry -> an answer, or undefined for the usual one; after the overrides
    this.users = [
      {
        email: 'worker@company.test',
        password: 'correct-horse',
        mfaCode: null,
        workspaces: null,
        data: { tenantId: 'tenant-1', tenantSlug: 'acme', userName: 'Robin Worker' },
      },
    ];
    this.config = {
      screenshotIntervalSeconds: 300,
      activitySyncIntervalSeconds: 30,
      heartbeatIntervalSeconds: 30,
      idleThresholdSeconds: 300,
      blurScreenshots: false,
      screenshotsEnabled: true,
    };
    this.breakSchedule = [];
    this.release = null; // a ReleaseInfo to announce, or null for 404
    this.theme = null; // a theme object, or null for 404
    this.tokens = new Map(); // token -> {agentId, email}
    this.revoked = new Set();
    this.mfaTokens = new Map();
    this.nextId = 1;
  }

  // The next answer on that path is this one: {status, body, delayMs, raw, stallBody, never}. With
  // stallBody the head and the start of the body go out and the rest never does: the connection
  // stays open until the agent gives up or the server closes. With never nothing at all is
  // answered: the server took the request and says nothing.
  answerNext(path, answer) {
    if (!this.overrides.has(path)) this.overrides.set(path, []);
    this.overrides.get(path).push(answer);
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  // Waits (bounded) until `count` requests reached the path.
  async waitForRequests(path, count = 1, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (this.requestsTo(path).length < count) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${count} request(s) to ${path}`);
      await sleep(50);
    }
    return this.requestsTo(path);
  }

  async listen(port = 0) {
    this.server = http.createServer((req, res) => this.#handle(req, res));
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this.url;
  }

  async close() {
    if (!this.server) return;
    this.server.closeAllConnections?.();
    await waitingFor(`the organisation server ${this.url} closing`, new Promise((resolve) => this.server.close(resolve)));
  }

  #cors(req) {
    return {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, x-tenant-id, Authorization',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    };
  }

  async #handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    const u = new URL(req.url, 'http://127.0.0.1');
    const cors = this.#cors(req);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    const entry = {
      method: req.method,
      path: u.pathname,
      query: Object.fromEntries(u.searchParams),
      rawQuery: u.search,
      headers: req.headers,
      headerOrder: req.rawHeaders.filter((_, i) => i % 2 === 0).map((h) => h.toLowerCase()),
      body,
      text,
      at: Date.now(),
    };
    this.requests.push(entry);

    const queued = this.overrides.get(u.pathname);
    const answer = queued && queued.length ? queued.shift() : (this.respond?.(entry) ?? this.#answer(entry));
    if (answer.never) {
      entry.unanswered = true;
      return;
    }
    if (answer.delayMs) await sleep(answer.delayMs);
    if (res.destroyed) return;
    const payload = answer.raw ?? (answer.body === undefined ? '' : JSON.stringify(answer.body));
    if (answer.stallBody) {
      res.writeHead(answer.status, { ...cors, 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' });
      res.write(payload.slice(0, Math.max(1, payload.length >> 1)));
      entry.stalled = true;
      return;
    }
    res.writeHead(answer.status, { ...cors, 'Content-Type': 'application/json' });
    res.end(payload);
  }

  #auth(entry) {
    const h = entry.headers.authorization ?? '';
    const token = h.startsWith('Bearer ') ? h.slice(7) : null;
    if (!token || !this.tokens.has(token) || this.revoked.has(token)) return null;
    return this.tokens.get(token);
  }

  #issue(user, extra = {}) {
    const token = `tok-${this.nextId}-${Math.random().toString(36).slice(2)}`;
    const agentId = `agent-${this.nextId++}`;
    this.tokens.set(token, { agentId, email: user.email });
    return {
      status: 200,
      body: {
        data: {
          token,
          agentId,
          userEmail: user.email,
          ...user.data,
          ...extra,
          config: this.config,
          breakSchedule: this.breakSchedule,
        },
      },
    };
  }

  #answer(entry) {
    const b = entry.body ?? {};
    switch (entry.path) {
      case '/api/v1/agent/register': {
        if (b.mfaToken) {
          const pending = this.mfaTokens.get(b.mfaToken);
          if (!pending) return { status: 401, body: { error: { code: 'MFA_EXPIRED', message: 'Code expired' } } };
          if (b.mfaCode !== pending.mfaCode) return { status: 401, body: { error: { code: 'INVALID_MFA', message: 'Invalid code' } } };
          this.mfaTokens.delete(b.mfaToken);
          return this.#issue(pending);
        }
        const user = this.users.find((u) => u.email === b.email && u.password === b.password);
        if (!user) return { status: 401, body: { error: { code: 'INVALID_CREDENTIALS', message: 'Invalid email or password' } } };
        if (user.workspaces && !b.tenantSlug) {
          return { status: 409, body: { error: { code: 'WORKSPACE_CHOICE', message: 'Choose a workspace' }, workspaces: user.workspaces } };
        }
        if (user.mfaCode) {
          const mfaToken = `mfa-${this.nextId++}`;
          this.mfaTokens.set(mfaToken, user);
          return { status: 401, body: { error: { code: 'MFA_REQUIRED', message: 'Enter your code' }, mfaToken } };
        }
        const ws = user.workspaces?.find((w) => w.slug === b.tenantSlug);
        return this.#issue(user, ws ? { tenantSlug: ws.slug, tenantId: `tenant-${ws.slug}` } : {});
      }
      case '/api/v1/agent/heartbeat':
      case '/api/v1/agent/sync':
      case '/api/v1/agent/screenshot':
        return this.#auth(entry) ? { status: 200, body: { success: true } } : { status: 401, body: { error: { code: 'UNAUTHORIZED', message: 'Invalid token' } } };
      case '/api/v1/agent/logout': {
        const who = this.#auth(entry);
        if (who) this.revoked.add(entry.headers.authorization.slice(7));
        return { status: 200, body: { success: true } };
      }
      case '/api/v1/agent/release':
        return this.release ? { status: 200, body: { data: this.release } } : { status: 404, body: { error: { code: 'NOT_FOUND', message: 'No release' } } };
      case '/api/v1/mobile/theme':
        // The theme answer is the theme record itself, not wrapped.
        return this.theme ? { status: 200, body: this.theme } : { status: 404, body: { error: 'No theme' } };
      default:
        return { status: 404, body: { error: 'Not found' } };
    }
  }
}

if (process.argv[1] && import.meta.filename === process.argv[1]) {
  const i = process.argv.indexOf('--port');
  const s = new OrgServer();
  const url = await s.listen(i > 0 ? Number(process.argv[i + 1]) : 8787);
  console.log(`organisation server on ${url}; sign in as worker@company.test / correct-horse`);
  setInterval(() => {
    const last = s.requests.at(-1);
    if (last && !last.printed) {
      last.printed = true;
      console.log(`${last.method} ${last.path} ${last.text.slice(0, 200)}`);
    }
  }, 200);
}
