// Records that cross the command bridge, as the native commands write them.

export interface ActivityEvent {
  event_type: string
  app_name: string
  window_title: string
  url: string | null
  duration_seconds: number | null
  timestamp: string
  metadata: unknown
}

export interface ActiveWindow {
  app_name: string
  title: string
  url: string | null
  timestamp: string
}

export interface DeviceInfo {
  hostname: string
  os: string
  arch: string
}

export interface InputTotals {
  keyboardEvents: number
  mouseClicks: number
  mouseMovements: number
}

export interface AnomalyReport {
  repetitive_input: boolean
  no_app_switch: boolean
  mouse_no_clicks: boolean
  details: string[]
}

export interface TokenSaveResult {
  persisted: boolean
  warning: string | null
}

export interface TokenLoadResult {
  token: string | null
  warning: string | null
}
