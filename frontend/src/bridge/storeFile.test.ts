import { describe, expect, it } from 'vitest'
import { deleteStoreKey, readStoreKey, STORE_FILE, writeStoreKey } from './storeFile'
import { fakeStorePlugin, installFakeBridge } from '../testing/fakes'

function setup(initial: Record<string, unknown> = {}) {
  const disk = new Map<string, Record<string, unknown>>([[STORE_FILE, initial]])
  const bridge = installFakeBridge(fakeStorePlugin(disk))
  return { disk, bridge }
}

describe('store file access', () => {
  it('reads a key from the agent store file', async () => {
    const { bridge } = setup({ themeMode: 'dark' })
    await expect(readStoreKey('themeMode')).resolves.toBe('dark')
    expect(bridge.calls[0]).toEqual({ cmd: 'plugin:store|load', args: { path: 'agent-config.json' } })
  })

  it('reads a missing key as undefined and a stored null as null', async () => {
    setup({ present: null })
    await expect(readStoreKey('absent')).resolves.toBeUndefined()
    await expect(readStoreKey('present')).resolves.toBeNull()
  })

  it('saves after setting a key', async () => {
    const { disk, bridge } = setup({ themeMode: 'light' })
    await writeStoreKey('lastLogin', { email: 'a@b.c', serverUrl: 'https://x.test' })
    expect(bridge.commands()).toEqual(['plugin:store|load', 'plugin:store|set', 'plugin:store|save'])
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'light', lastLogin: { email: 'a@b.c', serverUrl: 'https://x.test' } })
  })

  it('saves after deleting a key', async () => {
    const { disk, bridge } = setup({ themeMode: 'light', session: { agentId: 'a1' } })
    await deleteStoreKey('session')
    expect(bridge.commands()).toEqual(['plugin:store|load', 'plugin:store|delete', 'plugin:store|save'])
    expect(disk.get(STORE_FILE)).toEqual({ themeMode: 'light' })
  })

  it('loads the file afresh on every access, so changes made on disk in between are seen', async () => {
    const { disk } = setup({ session: { agentId: 'a1', apiToken: 'old' } })
    await expect(readStoreKey('session')).resolves.toEqual({ agentId: 'a1', apiToken: 'old' })
    disk.set(STORE_FILE, { session: { agentId: 'a1' } })
    await expect(readStoreKey('session')).resolves.toEqual({ agentId: 'a1' })
  })

  it('passes a plugin failure to the caller as its text', async () => {
    installFakeBridge(() => {
      throw 'failed to read the store file'
    })
    await expect(writeStoreKey('themeMode', 'dark')).rejects.toBe('failed to read the store file')
  })
})
