// The few window and shell operations that the page uses.
import { invoke } from './invoke'

const MAIN_WINDOW = 'main'

export function hideWindow(): Promise<null> {
  return invoke<null>('plugin:window|hide', { label: MAIN_WINDOW })
}

export function closeWindow(): Promise<null> {
  return invoke<null>('plugin:window|close', { label: MAIN_WINDOW })
}

/** Opens an address in the system browser. */
export function openUrl(url: string): Promise<null> {
  return invoke<null>('plugin:shell|open', { path: url })
}
