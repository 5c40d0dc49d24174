// The release check: asks the organisation's server whether a newer agent
// exists for this system and turns a positive answer into the notice shown
// on the tracking screen. The notice only informs; nothing is installed here.
import { fetchRelease } from '../api/calls'
import { getDeviceInfo } from '../bridge/commands'
import type { DeviceInfo } from '../bridge/types'
import { openUrl } from '../bridge/window'
import { isRecord } from '../lib/json'

export const RELEASE_CHECK_INTERVAL_MS = 21_600_000

export type ReleaseOs = 'windows' | 'macos' | 'linux'

export interface UpdateNotice {
  version: string
  notes: string
  pubDate: string
  label: string
  size: number
  downloadUrl: string
  pageUrl: string
  os: ReleaseOs
}

export const UPDATE_STEPS: Record<ReleaseOs, readonly [string, string, string]> = {
  windows: [
    'Click Download: the installer opens in your browser.',
    'Run the downloaded file. If Windows SmartScreen appears, choose More info → Run anyway.',
    'The installer replaces this version; your sign-in is kept. Start the agent again if it does not reopen.',
  ],
  macos: [
    'Click Download: the .dmg opens in your browser.',
    'Quit the agent (tray icon → Quit), open the .dmg and drag Brenzotrak Agent to Applications, replacing the old one.',
    'Open it from Applications; the first time, right-click → Open. Your sign-in is kept.',
  ],
  linux: [
    'Click Download: the package opens in your browser.',
    'AppImage: replace the old file and make it executable (chmod +x). Package: sudo apt install ./file.deb or sudo dnf install ./file.rpm.',
    'Start the agent again; your sign-in is kept.',
  ],
}

export function updateStepsFor(os: string): readonly string[] {
  return Object.hasOwn(UPDATE_STEPS, os) ? UPDATE_STEPS[os as ReleaseOs] : UPDATE_STEPS.windows
}

/** The system name the server knows this machine by. */
export function releaseOsOf(device: DeviceInfo | null): ReleaseOs {
  return device?.os === 'macos' ? 'macos' : device?.os === 'linux' ? 'linux' : 'windows'
}

const textOr = (value: unknown, fallback: string) =>
  value === null || value === undefined ? fallback : String(value)

/** The notice of a release record; the caller has checked `downloadUrl`. */
export function buildUpdateNotice(data: Record<string, unknown> & { downloadUrl: string }, os: ReleaseOs): UpdateNotice {
  return {
    version: textOr(data.version, ''),
    notes: textOr(data.notes, ''),
    pubDate: textOr(data.pubDate, ''),
    label: textOr(data.label, ''),
    size: typeof data.size === 'number' && Number.isFinite(data.size) ? data.size : 0,
    downloadUrl: data.downloadUrl,
    pageUrl: textOr(data.pageUrl, data.downloadUrl),
    os,
  }
}

/** What one check decided: keep the notice held so far, or replace it (null removes it). */
export type ReleaseOutcome = { keep: true } | { keep: false; notice: UpdateNotice | null }

const KEEP: ReleaseOutcome = { keep: true }

/** One release check. Never fails: every failure keeps the notice as it was. */
export async function checkRelease(serverUrl: string): Promise<ReleaseOutcome> {
  if (!serverUrl) return KEEP
  try {
    let device: DeviceInfo | null = null
    try {
      device = await getDeviceInfo()
    } catch {
      // Asked as a Windows x86_64 machine, as the server expects of an unknown one.
    }
    const response = await fetchRelease(serverUrl, device)
    if (!response.ok) return KEEP
    const body: unknown = await response.json()
    const data = isRecord(body) ? body.data : undefined
    if (
      isRecord(data) &&
      data.published === true &&
      data.updateAvailable === true &&
      typeof data.downloadUrl === 'string'
    ) {
      return { keep: false, notice: buildUpdateNotice(data as Record<string, unknown> & { downloadUrl: string }, releaseOsOf(device)) }
    }
    return { keep: false, notice: null }
  } catch {
    return KEEP
  }
}

/** "" for 0 or no size; whole KB below one MB (at least 1, so also for a negative size); MB with one decimal above. */
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes === 0) return ''
  if (bytes < 1_048_576) return `${Math.max(1, Math.floor((2 * bytes + 1024) / 2048))} KB`
  return `${(bytes / 1_048_576).toFixed(1)} MB`
}

const WEB_ADDRESS = /^https?:\/\//i

/**
 * Opens an address in the system browser, or in a new web window when the
 * shell cannot. The fallback takes web addresses only: the address comes from
 * the server, and a "javascript:" one must never run inside the agent.
 */
export async function openExternal(url: string): Promise<void> {
  try {
    await openUrl(url)
    return
  } catch {
    // Try the web window below.
  }
  if (!WEB_ADDRESS.test(url)) return
  try {
    window.open(url, '_blank', 'noopener')
  } catch {
    // Nothing more to try.
  }
}
