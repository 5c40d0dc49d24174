// One wrapper per native command that the page uses. Each is a single bridge
// call that hands back the answer, or the command's error text, unchanged:
// callers decide what a failure means, so nothing here catches or retries.
import { invoke } from './invoke'
import type {
  ActiveWindow,
  ActivityEvent,
  AnomalyReport,
  DeviceInfo,
  InputTotals,
  TokenLoadResult,
  TokenSaveResult,
} from './types'

export const getActiveWindow = () => invoke<ActiveWindow>('get_active_window', {})

export const captureScreenshot = (blur: boolean) => invoke<string>('capture_screenshot', { blur })

export const getIdleTime = () => invoke<number>('get_idle_time', {})

export const getDeviceInfo = () => invoke<DeviceInfo>('get_device_info', {})

export const pushActivity = (event: ActivityEvent) => invoke<number>('push_activity', { event })

export const drainActivities = () => invoke<ActivityEvent[]>('drain_activities', {})

/**
 * Takes every queued record, as `drainActivities` does, and in the same step
 * drops every batch still out (taken with `takeActivityBatch` and not yet
 * settled), for a queue handed to another account. A failure changes neither.
 */
export const drainActivitiesWithBatchesOut = () =>
  invoke<ActivityEvent[]>('drain_activities', { withBatchesOut: true })

/**
 * Takes every queued record as the batch numbered `batch`: the records leave
 * the queue but stay in the native queue's file until the batch's fate is
 * reported with `settleActivityBatch` (or, should the page or the agent end
 * first, until the native side puts them back itself).
 */
export const takeActivityBatch = (batch: number) => invoke<ActivityEvent[]>('drain_activities', { batch })

/** What became of a batch taken with `takeActivityBatch`. */
export type BatchFate = 'delivered' | 'dropped' | 'returned'

/**
 * Reports a batch's fate: delivered or dropped, its records leave the file;
 * returned, they go back to the end of the queue in one step. Answers the
 * queue's length.
 */
export const settleActivityBatch = (batch: number, fate: BatchFate) =>
  invoke<number>('settle_activity_batch', { batch, fate })

export const pendingActivityCount = () => invoke<number>('pending_activity_count', {})

export const setNativeTracking = (tracking: boolean) => invoke<null>('set_tracking', { tracking })

export const recordAppFocus = (appName: string) => invoke<null>('record_app_focus', { appName })

export const checkAnomalies = () => invoke<AnomalyReport>('check_anomalies', {})

export const getInputStats = () => invoke<InputTotals>('get_input_stats', {})

export const saveAgentToken = (token: string) => invoke<TokenSaveResult>('save_agent_token', { token })

export const loadAgentToken = () => invoke<TokenLoadResult>('load_agent_token', {})

export const clearAgentToken = () => invoke<null>('clear_agent_token', {})
