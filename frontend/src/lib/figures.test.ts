import { describe, expect, it } from 'vitest'
import {
  activeShare,
  foldSites,
  formatClock,
  formatCountdown,
  formatShort,
  screenshotCountdown,
  siteHost,
  topEntries,
  uploadsEvery,
} from './figures'

describe('formatClock and formatShort', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3661, '01:01:01'],
    [360000, '100:00:00'],
  ])('formatClock(%i) = %s', (s, text) => {
    expect(formatClock(s)).toBe(text)
  })

  it.each([
    [0, '0s'],
    [45, '45s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3660, '1h 1m'],
  ])('formatShort(%i) = %s', (s, text) => {
    expect(formatShort(s)).toBe(text)
  })
})

describe('activeShare', () => {
  it.each([
    [0, 0, 0],
    [1, 0, 100],
    [1, 7, 13], // 12.5 rounds up
    [1, 199, 1], // 0.5 rounds up
    [2, 1, 67],
    [0, 10, 0],
  ])('active %i, idle %i gives %i %%', (active, idle, share) => {
    expect(activeShare(active, idle)).toBe(share)
  })
})

describe('topEntries', () => {
  it('keeps the five largest, ties in order of first appearance', () => {
    const rows = [
      { name: 'a', seconds: 10 },
      { name: 'b', seconds: 30 },
      { name: 'c', seconds: 10 },
      { name: 'd', seconds: 50 },
      { name: 'e', seconds: 30 },
      { name: 'f', seconds: 10 },
      { name: 'g', seconds: 5 },
    ]
    expect(topEntries(rows).map((r) => r.name)).toEqual(['d', 'b', 'e', 'a', 'c'])
  })
})

describe('siteHost', () => {
  it.each([
    ['', null],
    [null, null],
    [undefined, null],
    ['https://www.GitHub.com:8443/x?y', 'github.com'],
    ['github.com/org/repo', 'github.com'],
    ['HTTP://Example.org', 'example.org'],
    ['www.www.example.org', 'www.example.org'],
    ['https://www./', null],
    ['file:///etc/passwd', null],
    ['http://', null],
    ['mail.google.com', 'mail.google.com'],
  ])('siteHost(%j) = %j', (text, site) => {
    expect(siteHost(text)).toBe(site)
  })

  it('adds the seconds of one site together, sites in first-seen order', () => {
    const urls = new Map([
      ['https://docs.example.com/a', 10],
      ['https://www.github.com/x', 20],
      ['file:///tmp/x', 40],
      ['github.com/y', 30],
      ['https://docs.example.com/b', 5],
    ])
    expect(foldSites(urls)).toEqual([
      { name: 'docs.example.com', seconds: 15 },
      { name: 'github.com', seconds: 50 },
    ])
  })
})

describe('screenshot countdown', () => {
  const now = Date.parse('2026-03-02T10:00:00.000Z')
  const base = {
    isTracking: true,
    isPaused: false,
    screenshotsOn: true,
    interval: 300,
    lastScreenshotAt: null as string | null,
    sessionStartedAt: null as string | null,
    nowMs: now,
  }

  it.each([
    ['last shot 10 s ago', { lastScreenshotAt: '2026-03-02T09:59:50.000Z' }, '4:50'],
    ['past due', { lastScreenshotAt: '2026-03-02T09:50:00.000Z' }, '0:00'],
    ['session start when no shot yet', { sessionStartedAt: '2026-03-02T09:59:00.000Z' }, '4:00'],
    [
      'last shot before session start',
      { lastScreenshotAt: '2026-03-02T09:59:30.000Z', sessionStartedAt: '2026-03-02T09:59:59.000Z' },
      '4:30',
    ],
  ])('%s', (_name, fields, text) => {
    const seconds = screenshotCountdown({ ...base, ...fields })
    expect(seconds).not.toBeNull()
    expect(formatCountdown(seconds as number)).toBe(text)
  })

  it.each([
    ['not tracking', { isTracking: false }],
    ['paused', { isPaused: true }],
    ['screenshots off', { screenshotsOn: false }],
    ['no base time', { lastScreenshotAt: null, sessionStartedAt: null }],
  ])('is absent when %s', (_name, fields) => {
    expect(screenshotCountdown({ ...base, sessionStartedAt: '2026-03-02T09:59:00.000Z', ...fields })).toBeNull()
  })
})

describe('uploadsEvery', () => {
  it.each([
    [30, '1 min'],
    [0, '1 min'],
    [29, '1 min'],
    [90, '2 min'],
    [150, '3 min'],
    [null, '1 min'],
    [undefined, '1 min'],
    [600, '10 min'],
  ])('%j seconds shows %s', (seconds, text) => {
    expect(uploadsEvery(seconds)).toBe(text)
  })
})
