import { describe, expect, it, vi } from 'vitest'
import { BRIDGE_UNAVAILABLE, invoke } from './invoke'
import { installFakeBridge } from '../testing/fakes'

function replyWith(reply: unknown) {
  const postMessage = vi.fn((_message: string) => Promise.resolve(reply))
  window.webkit = { messageHandlers: { brenzo: { postMessage } } }
  return postMessage
}

describe('invoke', () => {
  it.each([
    ['null', null],
    ['a number', 42],
    ['a text', 'abc'],
    ['a record', { app_name: 'Firefox', url: null }],
    ['a list', [1, 2, 3]],
  ])('resolves with %s answered as ok', async (_label, value) => {
    replyWith(JSON.stringify({ ok: value }))
    await expect(invoke('any_command')).resolves.toEqual(value)
  })

  it('rejects with the bare error text, not an Error object', async () => {
    replyWith(JSON.stringify({ err: 'Command frobnicate not found' }))
    const failure = await invoke('frobnicate').catch((e: unknown) => e)
    expect(failure).toBe('Command frobnicate not found')
  })

  it.each([
    ['an Error', new Error('handler gone'), 'handler gone'],
    ['a text', 'Command plugin:window|maximize not allowed by ACL', 'Command plugin:window|maximize not allowed by ACL'],
  ])('turns a rejected post carrying %s into its text', async (_label, reason, text) => {
    const postMessage = vi.fn(() => Promise.reject(reason))
    window.webkit = { messageHandlers: { brenzo: { postMessage } } }
    await expect(invoke('x')).rejects.toBe(text)
  })

  it.each([
    ['a reply that is not JSON', '{ok:'],
    ['a reply that is not text', { ok: 1 }],
    ['a reply with neither ok nor err', '{"value":1}'],
    ['a reply that is a JSON list', '[1]'],
  ])('rejects %s with a text naming the command', async (_label, reply) => {
    replyWith(reply)
    await expect(invoke('get_idle_time')).rejects.toMatch(/malformed reply .* get_idle_time/)
  })

  it('rejects with a clear text when the page runs outside the agent', async () => {
    delete window.webkit
    await expect(invoke('get_idle_time')).rejects.toBe(BRIDGE_UNAVAILABLE)
  })

  it('posts the command with an empty argument object by default', async () => {
    const bridge = installFakeBridge()
    await invoke('drain_activities')
    expect(bridge.postMessage).toHaveBeenCalledWith('{"cmd":"drain_activities","args":{}}')
  })

  it.each([
    ['a Uint8Array', () => new Uint8Array([0, 7, 255])],
    ['an ArrayBuffer', () => new Uint8Array([0, 7, 255]).buffer],
  ])('sends %s as a list of byte values instead of arguments', async (_label, payload) => {
    const bridge = installFakeBridge()
    await invoke('push_activity', payload())
    expect(bridge.calls).toEqual([{ cmd: 'push_activity', bytes: [0, 7, 255] }])
  })

  it('rejects arguments that cannot be encoded without posting anything', async () => {
    const bridge = installFakeBridge()
    await expect(invoke('push_activity', { n: 1n })).rejects.toMatch(/could not encode the arguments of push_activity/)
    expect(bridge.postMessage).not.toHaveBeenCalled()
  })
})
