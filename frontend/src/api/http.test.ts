import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { agentHeaders, discardBody, fetchWithTimeout, MAX_ANSWER_BYTES, readErrorCode } from './http'
import { hangingFetch, installFakeFetch, stalledBody } from '../testing/fakes'

describe('fetchWithTimeout', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('aborts a request whose answer head does not arrive within the default 30 s', async () => {
    const { requests } = installFakeFetch(hangingFetch)
    const outcome = fetchWithTimeout('https://server.test/x').then(
      () => 'answered',
      (e: unknown) => (e as DOMException).name,
    )
    await vi.advanceTimersByTimeAsync(29999)
    expect(requests[0]!.init.signal!.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await expect(outcome).resolves.toBe('AbortError')
  })

  it('uses the given limit', async () => {
    installFakeFetch(hangingFetch)
    const outcome = fetchWithTimeout('https://server.test/x', {}, 5000).catch(() => 'failed')
    await vi.advanceTimersByTimeAsync(5000)
    await expect(outcome).resolves.toBe('failed')
  })

  it('keeps the limit running over the body: a body that stalls fails to read at the limit, not before', async () => {
    const { requests } = installFakeFetch(() => new Response(stalledBody('{"error":'), { status: 500 }))
    const response = await fetchWithTimeout('https://server.test/x', { method: 'POST' }, 1000)
    expect(requests[0]!.init.method).toBe('POST')
    expect(response.status).toBe(500)
    const read = response.text().then(
      (t) => `read ${t}`,
      (e: unknown) => `failed: ${(e as DOMException).name}`,
    )
    await vi.advanceTimersByTimeAsync(999)
    expect(requests[0]!.init.signal!.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await expect(read).resolves.toBe('failed: AbortError')
    expect(vi.getTimerCount()).toBe(0)
  })

  it('reads a whole body within the limit and then stops the timer', async () => {
    const { requests } = installFakeFetch(() => new Response('{"ok":true}', { headers: { 'X-Test': 'kept' } }))
    const response = await fetchWithTimeout('https://server.test/x', {}, 1000)
    expect(response.headers.get('x-test')).toBe('kept')
    await expect(response.json()).resolves.toEqual({ ok: true })
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(60000)
    expect(requests[0]!.init.signal!.aborted).toBe(false)
  })

  it.each([
    { name: 'one byte over the bound', size: MAX_ANSWER_BYTES + 1, reads: false },
    { name: 'exactly the bound', size: MAX_ANSWER_BYTES, reads: true },
  ])('a body of $name reads: $reads', async ({ size, reads }) => {
    let pulled = 0
    // Handed out in 64 KiB pieces, as a network would, and counted, so the test sees reading stop.
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const piece = Math.min(65536, size - pulled)
        if (piece === 0) return controller.close()
        pulled += piece
        controller.enqueue(new Uint8Array(piece).fill(0x20))
      },
    })
    installFakeFetch(() => new Response(body, { status: 403 }))
    const response = await fetchWithTimeout('https://server.test/x')
    const outcome = await response.text().then(
      (t) => t.length,
      () => 'failed',
    )
    expect(outcome).toBe(reads ? size : 'failed')
    expect(pulled).toBeLessThanOrEqual(MAX_ANSWER_BYTES + 65536)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('lets go of a body that will not be read, ending its limit at once', async () => {
    let cancelled = false
    const body = new ReadableStream({ cancel: () => void (cancelled = true) })
    installFakeFetch(() => new Response(body, { status: 200 }))
    const response = await fetchWithTimeout('https://server.test/x')
    expect(vi.getTimerCount()).toBe(1)
    discardBody(response)
    await vi.advanceTimersByTimeAsync(0)
    expect(cancelled).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stops the timer at once for an answer without a body', async () => {
    installFakeFetch(() => new Response(null, { status: 204 }))
    const response = await fetchWithTimeout('https://server.test/x')
    expect(response.status).toBe(204)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stops the timer when the request fails', async () => {
    installFakeFetch(() => Promise.reject(new TypeError('Load failed')))
    await expect(fetchWithTimeout('https://server.test/x')).rejects.toThrow('Load failed')
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('readErrorCode', () => {
  it.each([
    ['a code inside error', '{"error":{"code":"USER_INACTIVE","message":"m"}}', 'USER_INACTIVE'],
    ['both codes: the one inside error wins', '{"error":{"code":"MODULE_DISABLED"},"code":"TENANT_INACTIVE"}', 'MODULE_DISABLED'],
    ['error as text and a top-level code', '{"error":"Forbidden","code":"TENANT_INACTIVE"}', 'TENANT_INACTIVE'],
    ['a null code inside error falls back to the top level', '{"error":{"code":null},"code":"USER_INACTIVE"}', 'USER_INACTIVE'],
    ['no code anywhere', '{"error":{"message":"nope"}}', null],
    ['a body that is not JSON', '<html>Forbidden</html>', null],
    ['an empty body', '', null],
    ['a JSON text body', '"USER_INACTIVE"', null],
    ['JSON null', 'null', null],
  ])('%s', async (_label, body, expected) => {
    await expect(readErrorCode(new Response(body, { status: 403 }))).resolves.toBe(expected)
  })

  it('consumes the body', async () => {
    const response = new Response('{"code":"X"}', { status: 403 })
    await readErrorCode(response)
    expect(response.bodyUsed).toBe(true)
  })
})

describe('agentHeaders', () => {
  it('lists content type, tenant and bearer token in that order, an empty tenant included', () => {
    expect(Object.entries(agentHeaders('', 'tok'))).toEqual([
      ['Content-Type', 'application/json'],
      ['x-tenant-id', ''],
      ['Authorization', 'Bearer tok'],
    ])
  })

  it.each([undefined, null, 42])('sends an empty tenant for a session stored with %s', (tenantId) => {
    expect(agentHeaders(tenantId as unknown as string, 'tok')['x-tenant-id']).toBe('')
  })
})
