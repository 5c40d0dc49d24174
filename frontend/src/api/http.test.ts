import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { agentHeaders, fetchWithTimeout, readErrorCode } from './http'
import { hangingFetch, installFakeFetch } from '../testing/fakes'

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

  it('stops the timer once the answer head is there, leaving the body unlimited', async () => {
    const { requests } = installFakeFetch(() => new Response('{"ok":true}'))
    const response = await fetchWithTimeout('https://server.test/x', { method: 'POST' }, 1000)
    await vi.advanceTimersByTimeAsync(60000)
    expect(requests[0]!.init.signal!.aborted).toBe(false)
    expect(requests[0]!.init.method).toBe('POST')
    await expect(response.json()).resolves.toEqual({ ok: true })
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
})
