import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, installFakeBridge, installFakeFetch, jsonResponse } from '../testing/fakes'
import { UPDATE_STEPS, type UpdateNotice } from './releaseCheck'
import { downloadLabel, formatPubDate, UpdateDialog } from './UpdateDialog'
import { useReleaseCheck } from './useReleaseCheck'

const notice: UpdateNotice = {
  version: '0.4.0',
  notes: 'Line one\nLine two',
  pubDate: '',
  label: '',
  size: 0,
  downloadUrl: 'https://dl.example.test/agent.deb',
  pageUrl: 'https://dl.example.test/all',
  os: 'linux',
}

describe('UpdateDialog', () => {
  it('shows the version step, the notes and the steps of the notice’s system', () => {
    installFakeBridge()
    render(<UpdateDialog notice={notice} onClose={() => {}} />)
    const dialog = screen.getByRole('dialog', { name: 'Update available' })
    expect(dialog).toHaveProperty('textContent', expect.stringContaining('v0.3.0 → v0.4.0'))
    expect(screen.getByText("What's new")).toBeTruthy()
    expect(screen.getByText(/Line one/).textContent).toBe('Line one\nLine two')
    const steps = screen.getAllByRole('listitem').map((li) => li.textContent)
    expect(steps).toEqual(UPDATE_STEPS.linux.map((step, i) => `${i + 1}${step}`))
  })

  it.each([
    [{ label: '', size: 0 }, 'Download v0.4.0'],
    [{ label: 'AppImage', size: 0 }, 'Download AppImage'],
    [{ label: '', size: 1536 }, 'Download v0.4.0 · 2 KB'],
    [{ label: 'deb', size: 5767168 }, 'Download deb · 5.5 MB'],
  ])('download button for %j reads %s', (fields, text) => {
    expect(downloadLabel({ ...notice, ...fields })).toBe(text)
  })

  it('leaves out the notes box when there are none', () => {
    installFakeBridge()
    render(<UpdateDialog notice={{ ...notice, notes: '' }} onClose={() => {}} />)
    expect(screen.queryByText("What's new")).toBeNull()
  })

  it('Escape, a click beside the panel and Later close it; a click inside does not', () => {
    installFakeBridge()
    const onClose = vi.fn()
    render(<UpdateDialog notice={notice} onClose={onClose} />)
    fireEvent.click(screen.getByRole('dialog'))
    fireEvent.click(screen.getByText('How to update'))
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.keyDown(document.body, { key: 'Escape' })
    fireEvent.click(screen.getByRole('button', { name: 'Close' }))
    fireEvent.click(screen.getByRole('button', { name: 'Later' }))
    expect(onClose).toHaveBeenCalledTimes(3)
    expect(screen.getByRole('button', { name: 'Close' }).tabIndex).toBe(-1)
  })

  it('the download buttons open their addresses and keep the dialog open', async () => {
    const bridge = installFakeBridge()
    const onClose = vi.fn()
    render(<UpdateDialog notice={notice} onClose={onClose} />)
    fireEvent.click(screen.getByRole('button', { name: 'Download v0.4.0' }))
    fireEvent.click(screen.getByRole('button', { name: 'All downloads' }))
    await flushPromises()
    expect(bridge.calls.map((c) => c.args?.path)).toEqual(['https://dl.example.test/agent.deb', 'https://dl.example.test/all'])
    expect(onClose).not.toHaveBeenCalled()
  })
})

describe('formatPubDate', () => {
  const zone = process.env.TZ
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ
    else process.env.TZ = zone
  })

  // The calendar day as the user's locale writes it, whatever the time zone.
  const day = (y: number, m: number, d: number) =>
    new Intl.DateTimeFormat(undefined, { timeZone: 'UTC' }).format(Date.UTC(y, m - 1, d))

  it.each([
    ['America/New_York', '2026-12-01', day(2026, 12, 1)],
    ['Pacific/Kiritimati', '2026-12-01', day(2026, 12, 1)],
    ['America/New_York', '2026-01-01', day(2026, 1, 1)],
    ['Pacific/Kiritimati', '2024-02-29', day(2024, 2, 29)],
    // A moment in time is shown on the day it falls on where the user is.
    ['America/New_York', '2026-12-01T03:00:00Z', day(2026, 11, 30)],
    ['Pacific/Kiritimati', '2026-12-01T20:00:00Z', day(2026, 12, 2)],
    // No such day, or no date at all: shown as it came.
    ['America/New_York', '2026-02-30', '2026-02-30'],
    ['America/New_York', 'next week', 'next week'],
  ])('in %s, %s is shown as %s', (tz, pubDate, shown) => {
    process.env.TZ = tz
    expect(formatPubDate(pubDate)).toBe(shown)
  })
})

describe('useReleaseCheck', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  function Probe({ serverUrl }: { serverUrl: string }) {
    const current = useReleaseCheck(serverUrl)
    return <output>{current ? current.version : 'none'}</output>
  }

  it('checks at mount and every six hours; a new server starts over at once', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
    installFakeBridge(() => ({ hostname: 'h', os: 'linux', arch: 'x86_64' }))
    let answer: () => Response = () =>
      jsonResponse({ data: { published: true, updateAvailable: true, version: '0.4.0', downloadUrl: 'https://d/x' } })
    const { requests } = installFakeFetch(() => answer())
    const view = render(<Probe serverUrl="http://127.0.0.1:9" />)
    await act(() => flushPromises(30))
    expect(requests).toHaveLength(1)
    expect(screen.getByRole('status').textContent).toBe('0.4.0')

    // A failing check keeps what was shown.
    answer = () => jsonResponse({}, 404)
    await act(() => vi.advanceTimersByTimeAsync(21_600_000 - 1))
    expect(requests).toHaveLength(1)
    await act(() => vi.advanceTimersByTimeAsync(1))
    await act(() => flushPromises(30))
    expect(requests).toHaveLength(2)
    expect(screen.getByRole('status').textContent).toBe('0.4.0')

    answer = () => jsonResponse({ data: { published: true, updateAvailable: false } })
    view.rerender(<Probe serverUrl="http://127.0.0.1:10" />)
    await act(() => flushPromises(30))
    expect(requests).toHaveLength(3)
    expect(requests[2]!.url.startsWith('http://127.0.0.1:10/api/v1/agent/release?')).toBe(true)
    expect(screen.getByRole('status').textContent).toBe('none')
  })
})
