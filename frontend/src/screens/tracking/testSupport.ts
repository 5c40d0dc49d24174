// Shared set-up of the tracking screen's tests: a signed-in configuration and
// a fake native side that answers the sampling commands.
import type { BridgeCall } from '../../testing/fakes'
import type { AgentConfig } from '../../store/config'
import type { ActiveWindow, AnomalyReport } from '../../bridge/types'

export function testConfig(overrides: Partial<AgentConfig> = {}): AgentConfig {
  return {
    serverUrl: 'http://127.0.0.1:9',
    tenantSlug: 'acme',
    userEmail: 'ana@acme.test',
    userName: 'Ana Example',
    apiToken: 'tok-not-logged',
    agentId: 'agent-1',
    tenantId: 'tenant-1',
    screenshotInterval: 300,
    activitySyncInterval: 60,
    heartbeatInterval: 30,
    idleThreshold: 300,
    blurScreenshots: false,
    screenshotsEnabled: true,
    ...overrides,
  }
}

export const NO_ANOMALY: AnomalyReport = {
  repetitive_input: false,
  no_app_switch: false,
  mouse_no_clicks: false,
  details: [],
}

export interface NativeScript {
  idle?: number | (() => number)
  window?: ActiveWindow | (() => ActiveWindow)
  anomalies?: AnomalyReport | (() => AnomalyReport)
  queueLength?: number
}

const value = <T>(v: T | (() => T)): T => (typeof v === 'function' ? (v as () => T)() : v)

/** Answers the sampling commands from `script`; a thrower makes that command fail. */
export function nativeResponder(script: NativeScript) {
  return (call: BridgeCall): unknown => {
    switch (call.cmd) {
      case 'get_idle_time':
        return value(script.idle ?? 0)
      case 'get_active_window':
        return value(
          script.window ?? { app_name: 'Terminal', title: 'bash', url: null, timestamp: '2026-01-01T00:00:00Z' },
        )
      case 'check_anomalies':
        return value(script.anomalies ?? NO_ANOMALY)
      case 'push_activity':
        return script.queueLength ?? 1
      default:
        return null
    }
  }
}
