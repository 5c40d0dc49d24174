import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fetchRelease, fetchTheme, postHeartbeat, postLogout, postRegister, postScreenshot, postSync } from './calls'
import { readErrorCode } from './http'
import { hangingFetch, installFakeFetch, stalledBody } from '../testing/fakes'
import type { AgentConfig } from '../store/config'
import { stripToken } from '../store/config'

const config: AgentConfig = {
  serverUrl: 'https://org.example.com/prefix',
  tenantSlug: 'acme',
  userEmail: 'jo@acme.test',
  userName: 'Jo',
  apiToken: 'tok-9',
  agentId: 'agent-1',
  tenantId: 'tenant-1',
  screenshotInterval: 300,
  activitySyncInterval: 60,
  heartbeatInterval: 30,
  idleThreshold: 300,
  blurScreenshots: false,
  screenshotsEnabled: true,
}

const agentHeaderList = [
  ['Content-Type', 'application/json'],
  ['x-tenant-id', 'tenant-1'],
  ['Authorization', 'Bearer tok-9'],
]

describe('server calls', () => {
  it.each([
    ['sign-in', () => postRegister(config.serverUrl, { hostname: 'h', os: 'linux', agentVersion: '0.3.0' }, new AbortController().signal), '/api/v1/agent/register', [['Content-Type', 'application/json']], '{"hostname":"h","os":"linux","agentVersion":"0.3.0"}'],
    ['heartbeat', () => postHeartbeat(stripToken(config), 'tok-9'), '/api/v1/agent/heartbeat', agentHeaderList, '{"agentId":"agent-1","status":"online"}'],
    ['upload', () => postSync(config, { agentId: 'agent-1', status: 'offline', events: [], batchTimestamp: 't' }), '/api/v1/agent/sync', agentHeaderList, '{"agentId":"agent-1","status":"offline","events":[],"batchTimestamp":"t"}'],
    ['screenshot', () => postScreenshot(config, { agentId: 'agent-1', imageBase64: 'x', windowTitle: '', appName: '', capturedAt: 't', blurred: false }), '/api/v1/agent/screenshot', agentHeaderList, '{"agentId":"agent-1","imageBase64":"x","windowTitle":"","appName":"","capturedAt":"t","blurred":false}'],
    ['logout', () => postLogout(config.serverUrl, 'tok-9'), '/api/v1/agent/logout', [['Authorization', 'Bearer tok-9']], undefined],
  ])('%s posts to its path under the base with its headers and body', async (_label, call, path, headers, body) => {
    const { requests } = installFakeFetch(() => new Response(null, { status: 204 }))
    await call()
    expect(requests).toHaveLength(1)
    const { url, init } = requests[0]!
    expect(url).toBe(`https://org.example.com/prefix${path}`)
    expect(init.method).toBe('POST')
    expect(Object.entries(init.headers as Record<string, string>)).toEqual(headers)
    expect(init.body).toBe(body)
  })

  it('asks for the release past the web cache', async () => {
    const { requests } = installFakeFetch(() => new Response('{}'))
    await fetchRelease('https://org.example.com', null)
    expect(requests[0]!.url).toBe('https://org.example.com/api/v1/agent/release?os=windows&arch=x86_64&current=0.3.0')
    expect(requests[0]!.init.cache).toBe('no-store')
    expect(requests[0]!.init.headers).toBeUndefined()
  })

  describe('time limits', () => {
    beforeEach(() => {
      vi.useFakeTimers()
    })
    afterEach(() => {
      vi.useRealTimers()
    })

    it.each([
      ['heartbeat', () => postHeartbeat(stripToken(config), 'tok-9'), 10000],
      ['upload', () => postSync(config, { agentId: 'a', status: 'online', events: [], batchTimestamp: 't' }), 30000],
      ['final batch', () => postSync(config, { agentId: 'a', status: 'offline', events: [], batchTimestamp: 't' }, 5000), 5000],
      ['screenshot', () => postScreenshot(config, { agentId: 'a', imageBase64: '', windowTitle: '', appName: '', capturedAt: 't', blurred: false }), 30000],
    ])('%s is aborted at its limit of %i ms', async (_label, call, limit) => {
      installFakeFetch(hangingFetch)
      const outcome = call().then(
        () => 'answered',
        () => 'failed',
      )
      await vi.advanceTimersByTimeAsync(limit - 1)
      let settled = false
      void outcome.then(() => (settled = true))
      await vi.advanceTimersByTimeAsync(0)
      expect(settled).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await expect(outcome).resolves.toBe('failed')
    })

    // Every call's limit covers the reading of its answer's body as well: the
    // body of an answer whose head came at once stalls, and reading it fails
    // at the call's limit. Sign-in reads within its caller's abort signal.
    it.each([
      ['heartbeat', 10000, () => postHeartbeat(stripToken(config), 'tok-9')],
      ['upload', 30000, () => postSync(config, { agentId: 'a', status: 'online', events: [], batchTimestamp: 't' })],
      ['final batch', 5000, () => postSync(config, { agentId: 'a', status: 'offline', events: [], batchTimestamp: 't' }, 5000)],
      ['screenshot', 30000, () => postScreenshot(config, { agentId: 'a', imageBase64: '', windowTitle: '', appName: '', capturedAt: 't', blurred: false })],
      ['release', 30000, () => fetchRelease(config.serverUrl, null)],
      ['theme', 30000, () => fetchTheme(config.serverUrl)],
      [
        'sign-in',
        20000,
        () => {
          const controller = new AbortController()
          setTimeout(() => controller.abort(), 20000)
          return postRegister(config.serverUrl, { hostname: 'h', os: 'linux', agentVersion: '0.3.0' }, controller.signal)
        },
      ],
    ] as const)('%s stops reading a stalled answer body at its limit of %i ms', async (_label, limit, call) => {
      installFakeFetch(() => new Response(stalledBody('{"error":{"code":"'), { status: 403 }))
      const response = await call()
      const read = readErrorCode(response).then((code) => `code ${code}`)
      let settled = false
      void read.then(() => (settled = true))
      await vi.advanceTimersByTimeAsync(limit - 1)
      expect(settled).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await expect(read).resolves.toBe('code null')
    })

    it('logout lets go of its answer, and gives up on one that does not come within 30 s', async () => {
      let cancelled = false
      installFakeFetch(() => new Response(new ReadableStream({ cancel: () => void (cancelled = true) }), { status: 200 }))
      await postLogout('https://org.example.com', 't')
      await vi.advanceTimersByTimeAsync(0)
      expect(cancelled).toBe(true)
      expect(vi.getTimerCount()).toBe(0)

      const { requests } = installFakeFetch(hangingFetch)
      const outcome = postLogout('https://org.example.com', 't').then(
        () => 'answered',
        () => 'failed',
      )
      await vi.advanceTimersByTimeAsync(29_999)
      expect(requests[0]!.init.signal!.aborted).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      await expect(outcome).resolves.toBe('failed')
    })
  })
})
