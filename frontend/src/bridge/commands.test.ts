import { describe, expect, it } from 'vitest'
import * as commands from './commands'
import { closeWindow, hideWindow, openUrl } from './window'
import { installFakeBridge } from '../testing/fakes'
import type { ActivityEvent } from './types'

const event: ActivityEvent = {
  event_type: 'app_usage',
  app_name: 'Code',
  window_title: 'main.ts',
  url: null,
  duration_seconds: 10,
  timestamp: '2026-01-05T09:00:00.000Z',
  metadata: null,
}

// Every wrapper: how the page calls it, and the command and argument object
// that must reach the native side.
const wrappers: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['getActiveWindow', () => commands.getActiveWindow(), 'get_active_window', {}],
  ['captureScreenshot', () => commands.captureScreenshot(true), 'capture_screenshot', { blur: true }],
  ['getIdleTime', () => commands.getIdleTime(), 'get_idle_time', {}],
  ['getDeviceInfo', () => commands.getDeviceInfo(), 'get_device_info', {}],
  ['pushActivity', () => commands.pushActivity(event), 'push_activity', { event }],
  ['drainActivities', () => commands.drainActivities(), 'drain_activities', {}],
  ['drainActivitiesWithBatchesOut', () => commands.drainActivitiesWithBatchesOut(), 'drain_activities', { withBatchesOut: true }],
  ['pendingActivityCount', () => commands.pendingActivityCount(), 'pending_activity_count', {}],
  ['setNativeTracking', () => commands.setNativeTracking(false), 'set_tracking', { tracking: false }],
  ['recordAppFocus', () => commands.recordAppFocus('Firefox'), 'record_app_focus', { appName: 'Firefox' }],
  ['checkAnomalies', () => commands.checkAnomalies(), 'check_anomalies', {}],
  ['getInputStats', () => commands.getInputStats(), 'get_input_stats', {}],
  ['saveAgentToken', () => commands.saveAgentToken('tok-1'), 'save_agent_token', { token: 'tok-1' }],
  ['loadAgentToken', () => commands.loadAgentToken(), 'load_agent_token', {}],
  ['clearAgentToken', () => commands.clearAgentToken(), 'clear_agent_token', {}],
  ['takeActivityBatch', () => commands.takeActivityBatch(7), 'drain_activities', { batch: 7 }],
  ['settleActivityBatch', () => commands.settleActivityBatch(7, 'returned'), 'settle_activity_batch', { batch: 7, fate: 'returned' }],
  ['hideWindow', () => hideWindow(), 'plugin:window|hide', { label: 'main' }],
  ['closeWindow', () => closeWindow(), 'plugin:window|close', { label: 'main' }],
  ['openUrl', () => openUrl('https://example.com/dashboard'), 'plugin:shell|open', { path: 'https://example.com/dashboard' }],
]

describe('command wrappers', () => {
  it("cover exactly the fourteen commands the page uses, an upload batch's two of our own and a claim's drain", () => {
    expect(Object.keys(commands).sort()).toEqual(wrappers.slice(0, 17).map(([name]) => name).sort())
  })

  it.each(wrappers)('%s sends %s with its argument object and returns the answer unchanged', async (_name, call, cmd, args) => {
    const answer = { marker: cmd }
    const bridge = installFakeBridge(() => answer)
    await expect(call()).resolves.toEqual(answer)
    expect(bridge.calls).toEqual([{ cmd, args }])
  })

  it('passes a command failure through as its error text', async () => {
    installFakeBridge(() => {
      throw 'poisoned lock: another task failed inside'
    })
    await expect(commands.getInputStats()).rejects.toBe('poisoned lock: another task failed inside')
  })
})
