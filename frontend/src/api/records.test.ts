import { describe, expect, it } from 'vitest'
import type { ActivityEvent, AnomalyReport, InputTotals } from '../bridge/types'
import {
  acceptSignIn,
  buildRegisterRequest,
  buildScreenshotUpload,
  buildSyncBatch,
  buildSyncEvent,
  releaseQueryUrl,
  releaseInfoOf,
  syncStatusOf,
} from './records'
import { ACCOUNT_STATE_MESSAGES, isAccountStateCode } from './errors'

const base: ActivityEvent = {
  event_type: 'app_usage',
  app_name: 'Firefox',
  window_title: 'Docs',
  url: 'https://docs.example.com',
  duration_seconds: 10,
  timestamp: '2026-01-05T09:00:00.000Z',
  metadata: null,
}
const totals: InputTotals = { keyboardEvents: 12, mouseClicks: 3, mouseMovements: 40 }
const quiet: AnomalyReport = { repetitive_input: false, no_app_switch: false, mouse_no_clicks: false, details: [] }
const flagged: AnomalyReport = { repetitive_input: false, no_app_switch: true, mouse_no_clicks: false, details: ['same app'] }

describe('buildSyncEvent', () => {
  it('writes every member in order for a full record', () => {
    const out = buildSyncEvent(base, totals, quiet)
    expect(Object.keys(out)).toEqual([
      'type', 'appName', 'windowTitle', 'url', 'durationSeconds', 'startedAt', 'keyboardEvents', 'mouseEvents',
    ])
    expect(out).toEqual({
      type: 'app_usage',
      appName: 'Firefox',
      windowTitle: 'Docs',
      url: 'https://docs.example.com',
      durationSeconds: 10,
      startedAt: '2026-01-05T09:00:00.000Z',
      keyboardEvents: 12,
      mouseEvents: 43,
    })
  })

  it.each([
    ['an empty type goes out as "active"', { event_type: '' }, { type: 'active' }],
    ['an empty application name is omitted', { app_name: '' }, { appName: undefined }],
    ['an empty window title is omitted', { window_title: '' }, { windowTitle: undefined }],
    ['a null address is omitted', { url: null }, { url: undefined }],
    ['an empty address is omitted', { url: '' }, { url: undefined }],
    ['a null duration goes out as 0', { duration_seconds: null }, { durationSeconds: 0 }],
    ['the timestamp goes out unchanged', { timestamp: 'not even a time' }, { startedAt: 'not even a time' }],
  ])('%s', (_label, change, expected) => {
    const out = buildSyncEvent({ ...base, ...change }, totals, null) as unknown as Record<string, unknown>
    for (const [key, value] of Object.entries(expected)) {
      if (value === undefined) expect(out).not.toHaveProperty(key)
      else expect(out[key]).toBe(value)
    }
  })

  it('counts 0 input when the totals could not be read', () => {
    const out = buildSyncEvent(base, null, null)
    expect([out.keyboardEvents, out.mouseEvents]).toEqual([0, 0])
  })

  it('cuts the window title at 500 and the address at 2000 UTF-16 code units', () => {
    const out = buildSyncEvent({ ...base, window_title: 'a'.repeat(600), url: 'u'.repeat(2001) }, null, null)
    expect(out.windowTitle).toBe('a'.repeat(500))
    expect(out.url).toBe('u'.repeat(2000))
  })

  it('leaves a lone surrogate when the cut splits a pair, written as a \\u escape', () => {
    const title = 'x'.repeat(499) + '😀' + 'tail'
    const out = buildSyncEvent({ ...base, window_title: title }, null, null)
    expect(out.windowTitle).toHaveLength(500)
    expect(out.windowTitle!.endsWith('\ud83d')).toBe(true)
    expect(JSON.stringify(out)).toContain('"windowTitle":"' + 'x'.repeat(499) + '\\ud83d"')
  })

  it.each([
    ['own metadata wins over a flagged report', { source: 'x' }, flagged, { source: 'x' }],
    ['a flagged report when the record has none', null, flagged, { anomaly: flagged }],
    ['nothing when no flag is set', null, quiet, undefined],
    ['nothing when the report could not be read', null, null, undefined],
    ['own metadata that is false-like is still kept', 0, flagged, 0],
  ])('metadata: %s', (_label, metadata, report, expected) => {
    const out = buildSyncEvent({ ...base, metadata }, totals, report)
    if (expected === undefined) expect(out).not.toHaveProperty('metadata')
    else expect(out.metadata).toEqual(expected)
    if (expected !== undefined) expect(Object.keys(out).at(-1)).toBe('metadata')
  })
})

describe('buildSyncBatch', () => {
  it('carries the same input figures on every event and the build time', () => {
    const batch = buildSyncBatch('agent-1', 'online', [base, { ...base, app_name: 'Code' }], totals, null, new Date(Date.UTC(2026, 0, 5, 9, 0, 30, 5)))
    expect(Object.keys(batch)).toEqual(['agentId', 'status', 'events', 'batchTimestamp'])
    expect(batch.batchTimestamp).toBe('2026-01-05T09:00:30.005Z')
    expect(batch.events.map((e) => [e.appName, e.keyboardEvents, e.mouseEvents])).toEqual([
      ['Firefox', 12, 43],
      ['Code', 12, 43],
    ])
  })
})

describe('syncStatusOf', () => {
  it.each([
    [{ isPaused: true, isTracking: true, isIdle: true }, 'break'],
    [{ isPaused: true, isTracking: false, isIdle: false }, 'break'],
    [{ isPaused: false, isTracking: true, isIdle: true }, 'idle'],
    [{ isPaused: false, isTracking: true, isIdle: false }, 'online'],
    [{ isPaused: false, isTracking: false, isIdle: true }, 'offline'],
  ])('%o is %s', (state, status) => {
    expect(syncStatusOf(state)).toBe(status)
  })
})

describe('acceptSignIn', () => {
  const server = 'https://org.example.com'
  const full = {
    data: {
      token: 'tok',
      agentId: 'agent-7',
      tenantId: 'tenant-1',
      tenantSlug: 'acme',
      userEmail: 'jo@acme.test',
      userName: 'Jo Doe',
      config: {
        screenshotIntervalSeconds: 120,
        activitySyncIntervalSeconds: 45,
        heartbeatIntervalSeconds: 15,
        idleThresholdSeconds: 600,
        blurScreenshots: true,
        screenshotsEnabled: true,
      },
      breakSchedule: [{ name: 'Lunch', startTime: '12:00', endTime: '13:00', enabled: true }],
    },
  }

  it('maps a full answer with members in order', () => {
    const accepted = acceptSignIn(full, server, ' typed@acme.test ')!
    expect(accepted.config).toEqual({
      serverUrl: server,
      tenantSlug: 'acme',
      userEmail: 'jo@acme.test',
      userName: 'Jo Doe',
      apiToken: 'tok',
      agentId: 'agent-7',
      tenantId: 'tenant-1',
      screenshotInterval: 120,
      activitySyncInterval: 45,
      heartbeatInterval: 15,
      idleThreshold: 600,
      blurScreenshots: true,
      screenshotsEnabled: true,
    })
    expect(Object.keys(accepted.config)).toEqual([
      'serverUrl', 'tenantSlug', 'userEmail', 'userName', 'apiToken', 'agentId', 'tenantId',
      'screenshotInterval', 'activitySyncInterval', 'heartbeatInterval', 'idleThreshold', 'blurScreenshots', 'screenshotsEnabled',
    ])
    expect(accepted.breakSchedule).toEqual(full.data.breakSchedule)
  })

  it('takes 0 as it comes and defaults only null or absent settings', () => {
    const { config } = acceptSignIn(
      { data: { token: 't', agentId: 'a', config: { heartbeatIntervalSeconds: 0, screenshotIntervalSeconds: null, idleThresholdSeconds: 0, blurScreenshots: null } } },
      server,
      'x@y.z',
    )!
    expect([config.heartbeatInterval, config.screenshotInterval, config.activitySyncInterval, config.idleThreshold, config.blurScreenshots]).toEqual([0, 300, 60, 0, false])
  })

  it.each([
    ['absent', undefined],
    ['null', null],
  ])('gives every default when config is %s', (_label, settings) => {
    const { config } = acceptSignIn({ data: { token: 't', agentId: 'a', config: settings } }, server, 'x@y.z')!
    expect(config).toMatchObject({
      screenshotInterval: 300, activitySyncInterval: 60, heartbeatInterval: 30, idleThreshold: 300,
      blurScreenshots: false, screenshotsEnabled: true,
    })
  })

  it.each([
    [false, false],
    [true, true],
    [null, true],
    [0, true],
    ['false', true],
  ])('screenshotsEnabled %j gives %s', (value, expected) => {
    const { config } = acceptSignIn({ data: { token: 't', agentId: 'a', config: { screenshotsEnabled: value } } }, server, 'x')!
    expect(config.screenshotsEnabled).toBe(expected)
  })

  it.each([
    ['the user name and e-mail from the typed address', {}, ' jo.doe@acme.test ', 'jo.doe@acme.test', 'jo.doe'],
    ['empty texts count as absent', { userEmail: '', userName: '' }, 'kim@acme.test', 'kim@acme.test', 'kim'],
    ['an address that starts with @ gives an empty name', {}, '@acme.test', '@acme.test', ''],
  ])('falls back to %s', (_label, extra, typed, email, name) => {
    const { config } = acceptSignIn({ data: { token: 't', agentId: 'a', ...extra } }, server, typed)!
    expect([config.userEmail, config.userName, config.tenantSlug, config.tenantId]).toEqual([email, name, '', ''])
  })

  it.each([
    ['a body that is not an object', 'ok'],
    ['no data', {}],
    ['an empty token', { data: { token: '', agentId: 'a' } }],
    ['an empty agent id', { data: { token: 't', agentId: '' } }],
    ['a token that is not text', { data: { token: 5, agentId: 'a' } }],
  ])('is no sign-in for %s', (_label, body) => {
    expect(acceptSignIn(body, server, 'x@y.z')).toBeNull()
  })

  it('takes the break schedule only when it is a list', () => {
    expect(acceptSignIn({ data: { token: 't', agentId: 'a', breakSchedule: { name: 'x' } } }, server, 'x')!.breakSchedule).toBeNull()
  })
})

describe('buildRegisterRequest', () => {
  const device = { hostname: 'ws-12', os: 'linux' }

  it.each([
    ['first step', { email: ' jo@acme.test ', password: ' pw ' }, { email: 'jo@acme.test', password: ' pw ', hostname: 'ws-12', os: 'linux', agentVersion: '0.3.0' }],
    ['workspace choice', { email: 'jo@acme.test', password: 'pw', tenantSlug: 'acme' }, { email: 'jo@acme.test', password: 'pw', hostname: 'ws-12', os: 'linux', agentVersion: '0.3.0', tenantSlug: 'acme' }],
    ['second factor', { mfaToken: 'mfa-1', mfaCode: ' 123456 ' }, { mfaToken: 'mfa-1', mfaCode: '123456', hostname: 'ws-12', os: 'linux', agentVersion: '0.3.0' }],
  ])('%s', (_label, credentials, expected) => {
    const request = buildRegisterRequest(credentials, device)
    expect(JSON.stringify(request)).toBe(JSON.stringify(expected))
  })
})

describe('buildScreenshotUpload', () => {
  it.each([
    ['with an address', 'https://x.test', '{"agentId":"a1","imageBase64":"iVBO","windowTitle":"T","appName":"App","url":"https://x.test","capturedAt":"2026-01-05T09:05:00.000Z","blurred":true}'],
    ['without an address', '', '{"agentId":"a1","imageBase64":"iVBO","windowTitle":"T","appName":"App","capturedAt":"2026-01-05T09:05:00.000Z","blurred":true}'],
  ])('%s', (_label, url, json) => {
    const upload = buildScreenshotUpload(
      { agentId: 'a1', blurScreenshots: true },
      'iVBO',
      { currentTitle: 'T', currentApp: 'App', currentUrl: url },
      new Date(Date.UTC(2026, 0, 5, 9, 5)),
    )
    expect(JSON.stringify(upload)).toBe(json)
  })
})

describe('releaseQueryUrl', () => {
  it.each([
    ['linux', { hostname: 'h', os: 'linux', arch: 'aarch64' }, 'os=linux&arch=aarch64&current=0.3.0'],
    ['macos', { hostname: 'h', os: 'macos', arch: 'x86_64' }, 'os=macos&arch=x86_64&current=0.3.0'],
    ['any other system counts as windows', { hostname: 'h', os: 'freebsd', arch: 'x86_64' }, 'os=windows&arch=x86_64&current=0.3.0'],
    ['a failed device query', null, 'os=windows&arch=x86_64&current=0.3.0'],
  ])('%s', (_label, device, query) => {
    expect(releaseQueryUrl('https://org.example.com/', device)).toBe(`https://org.example.com/api/v1/agent/release?${query}`)
  })

  it('form-encodes the values and strips every trailing slash of the base', () => {
    expect(releaseQueryUrl('https://org.example.com/p//', { hostname: 'h', os: 'linux', arch: 'x 86&y' })).toBe(
      'https://org.example.com/p/api/v1/agent/release?os=linux&arch=x+86%26y&current=0.3.0',
    )
  })

  it('reads the release record from an answer', () => {
    expect(releaseInfoOf({ data: { version: '0.4.0' } })).toEqual({ version: '0.4.0' })
    expect(releaseInfoOf({ data: 'x' })).toBeNull()
    expect(releaseInfoOf(null)).toBeNull()
  })
})

describe('account-state codes', () => {
  it.each([
    ['USER_INACTIVE', true],
    ['TENANT_INACTIVE', true],
    ['MODULE_DISABLED', false],
    ['toString', false],
    [null, false],
  ])('%s is an account-state code: %s', (code, expected) => {
    expect(isAccountStateCode(code)).toBe(expected)
  })

  it('has the messages that end a running session', () => {
    expect(ACCOUNT_STATE_MESSAGES).toEqual({
      USER_INACTIVE: 'Your account is no longer active. Tracking has stopped.',
      TENANT_INACTIVE: 'Your workspace is not active. Tracking has stopped.',
    })
  })
})
