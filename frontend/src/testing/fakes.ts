// Test stand-ins for the native shell's bridge and for the network.
import { vi } from 'vitest'
import type { AgentConfig } from '../store/config'

export interface BridgeCall {
  cmd: string
  args?: Record<string, unknown>
  bytes?: number[]
}

/** Answers one call: a returned value is the answer, a thrown text the error. */
export type Responder = (call: BridgeCall) => unknown

export function installFakeBridge(respond: Responder = () => null) {
  const calls: BridgeCall[] = []
  const postMessage = vi.fn(async (message: string) => {
    const call = JSON.parse(message) as BridgeCall
    calls.push(call)
    try {
      const value = await respond(call)
      return JSON.stringify({ ok: value ?? null })
    } catch (e) {
      return JSON.stringify({ err: e instanceof Error ? e.message : String(e) })
    }
  })
  window.webkit = { messageHandlers: { brenzo: { postMessage } } }
  return { calls, postMessage, commands: () => calls.map((c) => c.cmd) }
}

export function removeFakeBridge(): void {
  delete window.webkit
}

/**
 * A store plugin that behaves like the shell's: `load` reads the file from
 * "disk" into a resource, changes stay in the resource until `save`.
 */
export function fakeStorePlugin(disk: Map<string, Record<string, unknown>>, next: Responder = () => null): Responder {
  const resources = new Map<number, { path: string; data: Record<string, unknown> }>()
  let nextRid = 1
  return (call) => {
    const args = call.args ?? {}
    const resource = () => {
      const r = resources.get(args.rid as number)
      if (!r) throw 'unknown resource id'
      return r
    }
    switch (call.cmd) {
      case 'plugin:store|load': {
        const path = args.path as string
        const rid = nextRid++
        resources.set(rid, { path, data: structuredClone(disk.get(path) ?? {}) })
        return rid
      }
      case 'plugin:store|get': {
        const { data } = resource()
        const key = args.key as string
        return Object.hasOwn(data, key) ? [data[key], true] : [null, false]
      }
      case 'plugin:store|set':
        resource().data[args.key as string] = args.value
        return null
      case 'plugin:store|delete': {
        const { data } = resource()
        const key = args.key as string
        const existed = Object.hasOwn(data, key)
        delete data[key]
        return existed
      }
      case 'plugin:store|save': {
        const { path, data } = resource()
        disk.set(path, structuredClone(data))
        return null
      }
      default:
        return next(call)
    }
  }
}

export interface FetchRequest {
  url: string
  init: RequestInit
}

/** Replaces fetch; the handler sees each request and returns the answer. */
export function installFakeFetch(handler: (request: FetchRequest) => Response | Promise<Response>) {
  const requests: FetchRequest[] = []
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const request = { url: String(input), init }
    requests.push(request)
    return handler(request)
  })
  vi.stubGlobal('fetch', fetchMock)
  return { requests, fetchMock }
}

export function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

/** A fetch answer that never comes unless the request is aborted. */
export function hangingFetch(request: FetchRequest): Promise<Response> {
  return new Promise((_resolve, reject) => {
    const signal = request.init.signal
    signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')))
  })
}

/** An answer body that sends `start` and then nothing more, never ending. */
export function stalledBody(start = ''): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (start) controller.enqueue(new TextEncoder().encode(start))
    },
  })
}

/** Lets pending promise callbacks run. */
export async function flushPromises(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

/** A matchMedia whose dark preference can be switched during a test. */
export function installMatchMedia(initialDark: boolean) {
  let dark = initialDark
  const listeners = new Set<(e: MediaQueryListEvent) => void>()
  const matchMedia = vi.fn((query: string) => ({
    get matches() {
      return query.includes('dark') ? dark : false
    },
    media: query,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  }))
  vi.stubGlobal('matchMedia', matchMedia)
  return {
    setDark(value: boolean) {
      dark = value
      for (const l of [...listeners]) l({ matches: value } as MediaQueryListEvent)
    },
    listenerCount: () => listeners.size,
  }
}

/** A signed-in configuration with the server's default settings; members may be replaced. */
export function testConfig(over: Partial<AgentConfig> = {}): AgentConfig {
  return {
    serverUrl: 'https://tracking.company.com',
    tenantSlug: 'acme',
    userEmail: 'you@company.com',
    userName: 'you',
    apiToken: 'tok-1',
    agentId: 'agent-1',
    tenantId: 'tenant-1',
    screenshotInterval: 300,
    activitySyncInterval: 60,
    heartbeatInterval: 30,
    idleThreshold: 300,
    blurScreenshots: false,
    screenshotsEnabled: true,
    ...over,
  }
}
