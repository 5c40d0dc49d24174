// Test stand-in for the native side that the session and upload code talk to:
// an activity queue, input figures, the keychain and the store file, behind
// the fake bridge. Each command can be made to fail.
import type { ActivityEvent, AnomalyReport, InputTotals } from '../bridge/types'
import { STORE_FILE } from '../bridge/storeFile'
import { fakeStorePlugin, installFakeBridge, type BridgeCall } from '../testing/fakes'
import { accountOf, QUEUE_OWNER_KEY, type AccountFields } from './queueOwner'

export interface FakeNative {
  queue: ActivityEvent[]
  /** Batches taken for an upload and not yet settled, by number: out of the queue, still on disk. */
  out: Map<number, ActivityEvent[]>
  totals: InputTotals
  anomaly: AnomalyReport
  keychain: { token: string | null; warning: string | null; persisted: boolean }
  disk: Map<string, Record<string, unknown>>
  /** Commands that fail, with their error text. */
  failing: Map<string, string>
  /** Commands whose answer never comes. */
  hanging: Set<string>
  /** Called for each push before it lands; may throw to refuse it. */
  onPush?: (event: ActivityEvent) => void
  /** Lets a command answer differently for one test. */
  override?: (call: BridgeCall) => unknown
  calls: BridgeCall[]
  commands(): string[]
  /** The store file's current contents on disk. */
  file(): Record<string, unknown>
}

export function activity(title: string): ActivityEvent {
  return {
    event_type: 'active',
    app_name: 'Editor',
    window_title: title,
    url: null,
    duration_seconds: 10,
    timestamp: '2026-01-05T09:00:00.000Z',
    metadata: null,
  }
}

/** A store file whose queued records belong to the account of `config`. */
export function queueOwnedBy(config: AccountFields): Record<string, unknown> {
  return { [QUEUE_OWNER_KEY]: accountOf(config) }
}

export function installFakeNative(file: Record<string, unknown> = {}): FakeNative {
  const disk = new Map<string, Record<string, unknown>>([[STORE_FILE, structuredClone(file)]])
  const native = {
    queue: [],
    out: new Map(),
    totals: { keyboardEvents: 0, mouseClicks: 0, mouseMovements: 0 },
    anomaly: { repetitive_input: false, no_app_switch: false, mouse_no_clicks: false, details: [] },
    keychain: { token: null, warning: null, persisted: true },
    disk,
    failing: new Map(),
    hanging: new Set(),
    calls: [],
    commands: () => [],
    file: () => disk.get(STORE_FILE) ?? {},
  } as unknown as FakeNative

  const commands = (call: BridgeCall): unknown => {
    const args = call.args ?? {}
    switch (call.cmd) {
      case 'drain_activities': {
        const batch = args.batch as number | undefined
        if (batch !== undefined && native.out.has(batch)) throw `activity batch ${batch} is already out`
        const taken = native.queue.splice(0, native.queue.length)
        // A take that finds nothing leaves nothing out.
        if (batch !== undefined && taken.length > 0) native.out.set(batch, [...taken])
        if (args.withBatchesOut === true) native.out.clear()
        return taken
      }
      case 'settle_activity_batch': {
        const batch = args.batch as number
        const records = native.out.get(batch)
        if (!records) throw `activity batch ${batch} is not out`
        native.out.delete(batch)
        if (args.fate === 'returned') {
          native.queue.push(...records)
          native.queue.splice(0, Math.max(0, native.queue.length - 20_000))
        }
        return native.queue.length
      }
      case 'push_activity': {
        const event = args.event as ActivityEvent
        native.onPush?.(event)
        native.queue.push(event)
        return native.queue.length
      }
      case 'pending_activity_count':
        return native.queue.length
      case 'get_input_stats':
        return native.totals
      case 'check_anomalies':
        return native.anomaly
      case 'capture_screenshot':
        return 'iVBORw0KGgo='
      case 'get_device_info':
        return { hostname: 'desk-7', os: 'linux', arch: 'x86_64' }
      case 'save_agent_token':
        if (native.keychain.persisted) native.keychain.token = args.token as string
        return { persisted: native.keychain.persisted, warning: native.keychain.persisted ? null : 'no keyring' }
      case 'load_agent_token':
        return { token: native.keychain.token, warning: native.keychain.warning }
      case 'clear_agent_token':
        native.keychain.token = null
        return null
      case 'set_tracking':
        return null
      default:
        throw `Command ${call.cmd} not found`
    }
  }
  const store = fakeStorePlugin(disk, commands)
  const bridge = installFakeBridge((call) => {
    if (native.hanging.has(call.cmd)) return new Promise(() => {})
    const failure = native.failing.get(call.cmd)
    if (failure !== undefined) throw failure
    if (native.override) {
      const answer = native.override(call)
      if (answer !== undefined) return answer
    }
    return store(call)
  })
  native.calls = bridge.calls
  native.commands = bridge.commands
  return native
}
