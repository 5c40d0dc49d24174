import { describe, expect, it, vi } from 'vitest'
import { listen } from './events'
import { installFakeBridge } from '../testing/fakes'

const dispatch = (event: string, payload: unknown) => window.__brenzoEvents!.dispatch(event, payload)

describe('listen', () => {
  it('registers with the shell and delivers only its own event', async () => {
    const bridge = installFakeBridge()
    const onClose = vi.fn()
    const unlisten = await listen('close-requested-while-tracking', onClose)

    const registration = bridge.calls[0]!
    expect(registration.cmd).toBe('plugin:event|listen')
    expect(registration.args).toEqual({
      event: 'close-requested-while-tracking',
      target: { kind: 'Any' },
      handler: expect.any(Number),
    })

    expect(dispatch('something-else', 1)).toBe(0)
    expect(dispatch('close-requested-while-tracking', null)).toBe(1)
    expect(onClose).toHaveBeenCalledTimes(1)
    expect(onClose).toHaveBeenCalledWith({
      event: 'close-requested-while-tracking',
      id: registration.args!.handler,
      payload: null,
    })

    await unlisten()
    expect(bridge.calls[1]).toEqual({
      cmd: 'plugin:event|unlisten',
      args: { event: 'close-requested-while-tracking', eventId: registration.args!.handler },
    })
    expect(dispatch('close-requested-while-tracking', null)).toBe(0)
  })

  it('tells the shell only once when unlisten is called twice', async () => {
    const bridge = installFakeBridge()
    const unlisten = await listen('e', () => {})
    await unlisten()
    await unlisten()
    expect(bridge.commands()).toEqual(['plugin:event|listen', 'plugin:event|unlisten'])
  })

  it('rejects with the error text and keeps no handler when the shell refuses', async () => {
    installFakeBridge((call) => {
      if (call.cmd === 'plugin:event|listen') throw 'event name is not allowed'
      return null
    })
    const handler = vi.fn()
    await expect(listen('e', handler)).rejects.toBe('event name is not allowed')
    expect(dispatch('e', 1)).toBe(0)
    expect(handler).not.toHaveBeenCalled()
  })

  it('keeps delivering to other handlers when one throws, and never throws back', async () => {
    installFakeBridge()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const second = vi.fn()
    const unlistenFirst = await listen('e', () => {
      throw new Error('boom')
    })
    const unlistenSecond = await listen('e', second)
    expect(() => dispatch('e', { n: 1 })).not.toThrow()
    expect(second).toHaveBeenCalledWith(expect.objectContaining({ payload: { n: 1 } }))
    expect(error).toHaveBeenCalled()
    await unlistenFirst()
    await unlistenSecond()
  })

  it('gives every subscription its own id', async () => {
    const bridge = installFakeBridge()
    const a = await listen('e', () => {})
    const b = await listen('e', () => {})
    expect(bridge.calls[0]!.args!.handler).not.toBe(bridge.calls[1]!.args!.handler)
    await a()
    await b()
  })
})
