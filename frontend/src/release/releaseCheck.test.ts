import { describe, expect, it, vi } from 'vitest'
import { installFakeBridge, installFakeFetch, jsonResponse } from '../testing/fakes'
import { checkRelease, formatSize, openExternal, updateStepsFor, UPDATE_STEPS } from './releaseCheck'

const linuxDevice = { hostname: 'box', os: 'linux', arch: 'x86_64' }
const release = {
  published: true,
  updateAvailable: true,
  version: '0.4.0',
  notes: 'Faster uploads\nFewer bugs',
  pubDate: '2026-03-01',
  label: 'AppImage',
  size: 5767168,
  downloadUrl: 'https://dl.example.test/agent-0.4.0.AppImage',
  pageUrl: 'https://dl.example.test/',
}

function deviceBridge(device: unknown = linuxDevice) {
  return installFakeBridge((call) => {
    if (call.cmd !== 'get_device_info') return null
    if (device instanceof Error) throw device.message
    return device
  })
}

describe('checkRelease', () => {
  it('asks once per check for this system, past the web cache, with one slash before the path', async () => {
    deviceBridge()
    const { requests } = installFakeFetch(() => jsonResponse({ data: release }))
    await checkRelease('http://127.0.0.1:9/org///')
    expect(requests).toHaveLength(1)
    expect(requests[0]!.url).toBe('http://127.0.0.1:9/org/api/v1/agent/release?os=linux&arch=x86_64&current=0.3.0')
    expect(requests[0]!.init.cache).toBe('no-store')
    expect(requests[0]!.init.headers).toBeUndefined()
  })

  it('asks as a Windows x86_64 machine when the device query fails', async () => {
    deviceBridge(new Error('no device'))
    const { requests } = installFakeFetch(() => jsonResponse({ data: release }))
    const outcome = await checkRelease('http://127.0.0.1:9')
    expect(requests[0]!.url).toContain('?os=windows&arch=x86_64&current=0.3.0')
    expect(outcome).toMatchObject({ keep: false, notice: { os: 'windows' } })
  })

  it('builds the notice of a published release', async () => {
    deviceBridge()
    installFakeFetch(() => jsonResponse({ data: release }))
    expect(await checkRelease('http://127.0.0.1:9')).toEqual({
      keep: false,
      notice: {
        version: '0.4.0',
        notes: 'Faster uploads\nFewer bugs',
        pubDate: '2026-03-01',
        label: 'AppImage',
        size: 5767168,
        downloadUrl: 'https://dl.example.test/agent-0.4.0.AppImage',
        pageUrl: 'https://dl.example.test/',
        os: 'linux',
      },
    })
  })

  it('fills the optional fields of a sparse release', async () => {
    deviceBridge()
    installFakeFetch(() =>
      jsonResponse({ data: { published: true, updateAvailable: true, version: '1.0.0', size: '12', downloadUrl: 'https://d/x' } }),
    )
    expect(await checkRelease('http://127.0.0.1:9')).toEqual({
      keep: false,
      notice: { version: '1.0.0', notes: '', pubDate: '', label: '', size: 0, downloadUrl: 'https://d/x', pageUrl: 'https://d/x', os: 'linux' },
    })
  })

  it.each([
    ['published but not newer', { ...release, updateAvailable: false }],
    ['not published', { ...release, published: false }],
    ['no download address', { ...release, downloadUrl: undefined }],
    ['a download address that is no text', { ...release, downloadUrl: 42 }],
    ['flags that are only truthy', { ...release, published: 'yes' }],
  ])('%s removes the notice', async (_name, data) => {
    deviceBridge()
    installFakeFetch(() => jsonResponse({ data }))
    expect(await checkRelease('http://127.0.0.1:9')).toEqual({ keep: false, notice: null })
  })

  it.each<[string, () => Response | Promise<Response>]>([
    ['a 404', () => jsonResponse({ error: 'not found' }, 404)],
    ['a server error', () => jsonResponse({}, 500)],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 })],
  ])('%s keeps the notice as it was', async (_name, answer) => {
    deviceBridge()
    installFakeFetch(answer)
    expect(await checkRelease('http://127.0.0.1:9')).toEqual({ keep: true })
  })

  it('does nothing without a server address', async () => {
    deviceBridge()
    const { requests } = installFakeFetch(() => jsonResponse({ data: release }))
    expect(await checkRelease('')).toEqual({ keep: true })
    expect(requests).toHaveLength(0)
  })
})

describe('formatSize', () => {
  it.each([
    [0, ''],
    [null, ''],
    [Number.NaN, ''],
    [500, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5767168, '5.5 MB'],
    // Below one MB, so at least 1 KB.
    [-1, '1 KB'],
    [-5767168, '1 KB'],
  ])('%j bytes → %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('update steps', () => {
  it('uses the Windows steps for a system without its own', () => {
    expect(updateStepsFor('linux')).toBe(UPDATE_STEPS.linux)
    expect(updateStepsFor('plan9')).toBe(UPDATE_STEPS.windows)
    expect(updateStepsFor('toString')).toBe(UPDATE_STEPS.windows)
  })
})

describe('openExternal', () => {
  it('opens through the shell and tries nothing else when that works', async () => {
    const bridge = installFakeBridge()
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await openExternal('https://dl.example.test/a')
    expect(bridge.calls).toEqual([{ cmd: 'plugin:shell|open', args: { path: 'https://dl.example.test/a' } }])
    expect(open).not.toHaveBeenCalled()
  })

  it('falls back to a new web window when the shell refuses', async () => {
    installFakeBridge(() => {
      throw 'no browser'
    })
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await openExternal('https://dl.example.test/a')
    expect(open).toHaveBeenCalledWith('https://dl.example.test/a', '_blank', 'noopener')
  })

  it('never opens a non-web address inside the agent', async () => {
    installFakeBridge(() => {
      throw 'not allowed'
    })
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await openExternal('javascript:alert(1)')
    expect(open).not.toHaveBeenCalled()
  })
})
