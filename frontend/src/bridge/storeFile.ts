// Access to the agent's store file through the shell's key-value store plugin.
//
// Every access loads the file afresh, because the native side may rewrite it
// between our accesses (it moves a legacy token out of it), and every change
// is saved at once: the page never relies on the plugin writing on its own.
import { invoke } from './invoke'

export const STORE_FILE = 'agent-config.json'

export interface StoreFile {
  get<T = unknown>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

/** Loads the store file from disk and returns a handle on that loaded copy. */
export async function loadStoreFile(path: string = STORE_FILE): Promise<StoreFile> {
  const rid = await invoke<number>('plugin:store|load', { path })
  return {
    async get<T>(key: string) {
      const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid, key })
      return exists ? (value as T) : undefined
    },
    async set(key: string, value: unknown) {
      await invoke<null>('plugin:store|set', { rid, key, value })
    },
    async delete(key: string) {
      return invoke<boolean>('plugin:store|delete', { rid, key })
    },
    async save() {
      await invoke<null>('plugin:store|save', { rid })
    },
  }
}

/** Reads one key; a missing key reads as undefined. */
export async function readStoreKey<T = unknown>(key: string): Promise<T | undefined> {
  const store = await loadStoreFile()
  return store.get<T>(key)
}

/** Sets one key and writes the file. */
export async function writeStoreKey(key: string, value: unknown): Promise<void> {
  const store = await loadStoreFile()
  await store.set(key, value)
  await store.save()
}

/** Deletes one key and writes the file. */
export async function deleteStoreKey(key: string): Promise<void> {
  const store = await loadStoreFile()
  await store.delete(key)
  await store.save()
}
