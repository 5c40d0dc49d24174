import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DEFAULT_SERVER_URL } from '../../api/constants'
import { initialAgentState, useAgentStore, type AgentStore } from '../../store/agentStore'
import { flushPromises, installFakeBridge, installFakeFetch, installMatchMedia, jsonResponse } from '../../testing/fakes'
import { TrackingScreen } from './TrackingScreen'
import { nativeResponder, testConfig } from './testSupport'

vi.mock('../../sync/uploadLoops', () => ({
  startUploadLoops: vi.fn(),
  stopUploadLoops: vi.fn(),
  signOutUploads: vi.fn(async () => {}),
}))

const state = () => useAgentStore.getState()
let bridge: ReturnType<typeof installFakeBridge>
let releaseAnswer: () => Response

async function settle() {
  await act(() => flushPromises(30))
}

async function show(fields: Partial<AgentStore> = {}) {
  useAgentStore.setState({ config: testConfig(), isConnected: true, ...fields })
  const view = render(<TrackingScreen />)
  await settle()
  return view
}

async function change(fields: Partial<AgentStore>) {
  await act(async () => {
    useAgentStore.setState(fields)
    await flushPromises(30)
  })
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
  useAgentStore.setState(initialAgentState())
  installMatchMedia(false)
  bridge = installFakeBridge(nativeResponder({}))
  releaseAnswer = () => jsonResponse({ error: 'none' }, 404)
  installFakeFetch(() => releaseAnswer())
})

afterEach(() => {
  vi.useRealTimers()
})

describe('header and footer', () => {
  it('shows who is signed in, the connection and the version', async () => {
    await show()
    const header = screen.getByRole('banner')
    expect(within(header).getByText('Ana Example')).toBeTruthy()
    expect(within(header).getByText('acme')).toBeTruthy()
    expect(screen.getByRole('status', { name: 'Server connection: online' }).textContent).toBe('Online')
    for (const name of ['Open activity portal', 'Minimize to tray', 'Theme: System default. Change theme', 'Sign out']) {
      expect(screen.getByRole('button', { name })).toBeTruthy()
    }
    const footer = screen.getByRole('contentinfo')
    expect(footer.textContent).toBe('ana@acme.testv0.3.0')
  })

  it('falls back to the product name and shows offline', async () => {
    await show({ config: testConfig({ userName: '' }), isConnected: false })
    expect(within(screen.getByRole('banner')).getByText('Brenzotrak')).toBeTruthy()
    expect(screen.getByRole('status', { name: 'Server connection: offline' }).textContent).toBe('Offline')
  })

  it.each([
    ['system', false, 'System default', 'monitor'],
    ['light', false, 'Light', 'moon'],
    ['dark', true, 'Dark', 'sun'],
    ['system', true, 'System default', 'monitor'],
  ] as const)('theme %s (dark palette %s) is named %s with the %s icon', async (themeMode, darkMode, name, icon) => {
    await show({ themeMode, darkMode })
    const button = screen.getByRole('button', { name: `Theme: ${name}. Change theme` })
    expect(button.title).toBe(`Theme: ${name} (click to change)`)
    expect(button.querySelector('svg')?.classList.contains(`lucide-${icon}`)).toBe(true)
  })

  it('the theme button cycles light, dark, system', async () => {
    await show({ themeMode: 'light' })
    const modes: string[] = []
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByRole('button', { name: /^Theme: / }))
      await settle()
      modes.push(state().themeMode)
    }
    expect(modes).toEqual(['dark', 'system', 'light'])
  })

  it.each([
    ['http://127.0.0.1:9/org', 'http://127.0.0.1:9/org/dashboard'],
    ['', `${DEFAULT_SERVER_URL}/dashboard`],
  ])('the portal button for server %j opens %s', async (serverUrl, address) => {
    await show({ config: testConfig({ serverUrl }) })
    fireEvent.click(screen.getByRole('button', { name: 'Open activity portal' }))
    await settle()
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args?.path)).toEqual([address])
  })

  it('minimize hides the window and tracking goes on', async () => {
    await show({ isTracking: true })
    fireEvent.click(screen.getByRole('button', { name: 'Minimize to tray' }))
    await settle()
    expect(bridge.commands()).toContain('plugin:window|hide')
    expect(state().isTracking).toBe(true)
  })

  it('sign out ends the session and clears the configuration', async () => {
    await show({ isTracking: true })
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }))
    await settle()
    expect(state().config).toBeNull()
    expect(state().isTracking).toBe(false)
  })

  it('shows the token-storage warning as an alert', async () => {
    await show({ tokenStorageWarning: 'Kept for this session only.' })
    expect(screen.getByRole('alert').textContent).toBe('Kept for this session only.')
  })
})

describe('tracking card', () => {
  const card = () => screen.getByRole('region', { name: 'Tracking session' })
  const pill = () => within(card()).getByRole('status')

  it('stopped: ready to track, nothing of a run shown', async () => {
    await show()
    expect(pill().textContent).toBe('Not tracking')
    expect(card().textContent).toContain('Ready to TrackStart your sessionClick the button to begin tracking')
    expect(screen.queryByRole('button', { name: 'Pause tracking' })).toBeNull()
    expect(screen.queryByRole('progressbar')).toBeNull()
    expect(screen.queryByRole('heading', { name: 'Current window' })).toBeNull()
  })

  it('start, pause, resume and stop through the buttons', async () => {
    await show({ activeDuration: 3, idleDuration: 1 })
    fireEvent.click(screen.getByRole('button', { name: 'Start tracking' }))
    await settle()
    expect(pill().textContent).toBe('Tracking')
    expect(card().textContent).toContain('Session Duration00:00:04')
    const bar = screen.getByRole('progressbar', { name: 'Active share of session' })
    expect(bar.getAttribute('aria-valuenow')).toBe('75')
    expect(card().textContent).toContain('75% active · 1s idle')
    expect(screen.getByRole('heading', { name: 'Current window' })).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: 'Pause tracking' }))
    await settle()
    expect(pill().textContent).toBe('Paused')
    expect(card().textContent).toContain('Paused00:00:04')
    expect(screen.queryByRole('progressbar')).toBeNull()
    expect(screen.getByText('PAUSED')).toBeTruthy()

    fireEvent.click(screen.getByRole('button', { name: 'Resume tracking' }))
    await settle()
    expect(pill().textContent).toBe('Tracking')

    fireEvent.click(screen.getByRole('button', { name: 'Stop tracking' }))
    await settle()
    expect(pill().textContent).toBe('Not tracking')
    expect(state().activeDuration).toBe(3)
  })

  it('a break shows its end and holds the pause button', async () => {
    await show({ isTracking: true, isPaused: true, isOnBreak: true, breakEndsAt: '13:00' })
    expect(pill().textContent).toBe('On break')
    expect(card().textContent).toContain('On Break')
    expect(card().textContent).toContain('Break until 13:00')
    const resume = screen.getByRole('button', { name: 'Resume tracking' }) as HTMLButtonElement
    expect(resume.disabled).toBe(true)
    fireEvent.click(resume)
    await settle()
    expect(state().isPaused).toBe(true)
  })

  it('the counter runs the session clock once a second', async () => {
    await show()
    fireEvent.click(screen.getByRole('button', { name: 'Start tracking' }))
    await settle()
    await act(() => vi.advanceTimersByTimeAsync(3_000))
    expect(card().textContent).toContain('Session Duration00:00:03')
  })
})

describe('activity panels', () => {
  it('shows the current window with its site and the idle badge', async () => {
    await show({
      isTracking: true,
      isIdle: true,
      currentApp: 'Firefox',
      currentTitle: 'Docs',
      currentUrl: 'https://www.docs.example.com/a',
    })
    const region = screen.getByRole('region', { name: 'Current window' })
    expect(region.textContent).toBe('Current windowFirefoxDocsdocs.example.comIDLE')
  })

  it('shows placeholders for an empty window', async () => {
    await show({ isTracking: true })
    expect(screen.getByRole('region', { name: 'Current window' }).textContent).toBe('Current window—No active window')
  })

  it('lists the top five applications and folds addresses into sites', async () => {
    const apps = new Map(Object.entries({ A: 10, B: 70, C: 30, D: 70, E: 5, F: 30, G: 40 }))
    const urls = new Map([
      ['https://github.com/a', 10],
      ['https://www.github.com/b', 30],
      ['docs.example.com', 20],
    ])
    await show({ todayApps: apps, todayUrls: urls })
    const topApps = screen.getByRole('region', { name: 'Top apps today' })
    expect(within(topApps).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'B1m', 'D1m', 'G40s', 'C30s', 'F30s',
    ])
    const bars = within(topApps).getAllByTestId('top-list-bar').map((b) => (b as HTMLElement).style.width)
    expect(bars).toEqual(['100%', '100%', '57%', '43%', '43%'])
    const topSites = screen.getByRole('region', { name: 'Top websites today' })
    expect(within(topSites).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['github.com40s', 'docs.example.com20s'])
    expect(screen.getByText('Apps used').previousSibling?.textContent).toBe('7')
    expect(screen.getByText('Websites').previousSibling?.textContent).toBe('2')
  })

  it('keeps equal totals in the order the applications first appeared, names like numbers too', async () => {
    await show()
    await act(async () => {
      for (const name of ['Zed', 'Firefox', '2048', '7']) state().trackApp(name, 10)
      await flushPromises(30)
    })
    const topApps = screen.getByRole('region', { name: 'Top apps today' })
    expect(within(topApps).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Zed10s', 'Firefox10s', '204810s', '710s'])
  })

  it('hides the top lists while both are empty, shows the empty text of one', async () => {
    await show()
    expect(screen.queryByRole('region', { name: 'Top apps today' })).toBeNull()
    await change({ todayApps: new Map([['Code', 10]]) })
    expect(screen.getByRole('region', { name: 'Top websites today' }).textContent).toContain(
      'Websites from your browser appear here',
    )
  })

  it.each([
    [{ screenshotsEnabled: false }, 'Screenshots off'],
    [{ screenshotsEnabled: true }, 'Screenshots'],
  ])('screenshot tile for %j is labelled %s', async (config, label) => {
    await show({ config: testConfig(config), screenshotsTaken: 4 })
    expect(screen.getByText(label).previousSibling?.textContent).toBe('4')
  })

  it('counts down to the next screenshot while running', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] })
    vi.setSystemTime(new Date('2026-03-02T10:00:00.000Z'))
    await show({ isTracking: true, lastScreenshotAt: '2026-03-02T09:59:50.000Z', sessionStartedAt: '2026-03-02T09:00:00.000Z' })
    expect(screen.getByText('next in 4:50')).toBeTruthy()
  })

  it('shows the sync figures and the offline note while tracking offline', async () => {
    await show({ config: testConfig({ activitySyncInterval: 150 }), pendingActivities: 12, isConnected: false, isTracking: true })
    const sync = screen.getByRole('region', { name: 'Sync Status' })
    expect(within(sync).getByText('Pending events').nextSibling?.textContent).toBe('12')
    expect(within(sync).getByText('Uploads every').nextSibling?.textContent).toBe('3 min')
    expect(within(sync).getByText('Last sync').nextSibling?.textContent).toBe('—')
    expect(within(sync).getByRole('status').textContent).toBe(
      "Can't reach the server. Activity is saved on this computer and uploads automatically when the connection returns.",
    )
    await change({ isConnected: true })
    expect(within(sync).queryByRole('status')).toBeNull()
  })

  it('summarises the day', async () => {
    await show({ activeDuration: 3661, idleDuration: 60 })
    const summary = screen.getByRole('region', { name: "Today's Summary" })
    expect(summary.textContent).toBe(
      "Today's SummarySession started—Active time01:01:01Idle time00:01:00Total time01:02:01",
    )
  })
})

describe('close warning', () => {
  const dispatchClose = () =>
    act(() => {
      window.__brenzoEvents?.dispatch('close-requested-while-tracking', null)
    })

  it('a refused close shows the dialog with focus on "Minimize to tray"', async () => {
    await show({ isTracking: true })
    expect(bridge.calls.find((c) => c.cmd === 'plugin:event|listen')?.args).toMatchObject({
      event: 'close-requested-while-tracking',
    })
    dispatchClose()
    const dialog = screen.getByRole('alertdialog', { name: 'Tracking active' })
    expect(dialog.getAttribute('aria-describedby')).toBe('close-warning-desc')
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Minimize to tray' }))
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(screen.getByRole('alertdialog')).toBeTruthy()
  })

  it('"Stop & close" switches the native flag off before closing', async () => {
    await show({ isTracking: true })
    dispatchClose()
    const before = bridge.calls.length
    fireEvent.click(screen.getByRole('button', { name: 'Stop & close' }))
    await settle()
    const after = bridge.calls.slice(before).map((c) => (c.cmd === 'set_tracking' ? `set_tracking ${c.args?.tracking}` : c.cmd))
    expect(after[0]).toBe('set_tracking false')
    expect(after.at(-1)).toBe('plugin:window|close')
    expect(after).not.toContain('set_tracking true')
    expect(state().isTracking).toBe(false)
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('"Minimize to tray" hides the window and keeps tracking', async () => {
    await show({ isTracking: true })
    dispatchClose()
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Minimize to tray' }))
    await settle()
    expect(bridge.commands().at(-1)).toBe('plugin:window|hide')
    expect(state().isTracking).toBe(true)
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('unsubscribes when the screen goes away', async () => {
    const view = await show()
    view.unmount()
    await settle()
    expect(bridge.commands()).toContain('plugin:event|unlisten')
    dispatchClose()
    expect(state().showCloseWarning).toBe(false)
  })
})

const release = {
  data: {
    published: true,
    updateAvailable: true,
    version: '0.4.0',
    downloadUrl: 'https://dl.example.test/a.deb',
  },
}

describe('update notice on the screen', () => {
  it('shows the indicator, the banner and the footer button; dismissing keeps the other two', async () => {
    releaseAnswer = () => jsonResponse(release)
    bridge = installFakeBridge((call) =>
      call.cmd === 'get_device_info' ? { hostname: 'h', os: 'linux', arch: 'x86_64' } : nativeResponder({})(call),
    )
    await show()
    const indicator = screen.getByRole('button', { name: 'Update available: version 0.4.0. Show how to update' })
    expect(indicator.title).toBe('Update available: version 0.4.0')
    expect(screen.getByText(/is available/).textContent).toBe('Version 0.4.0 is available')

    fireEvent.click(screen.getByRole('button', { name: 'How to update' }))
    expect(screen.getByRole('dialog', { name: 'Update available' }).textContent).toContain('sudo apt install ./file.deb')
    fireEvent.click(screen.getByRole('button', { name: 'Later' }))
    expect(screen.queryByRole('dialog')).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: 'Hide until the agent restarts' }))
    expect(screen.queryByText(/is available/)).toBeNull()
    fireEvent.click(indicator)
    expect(screen.getByRole('dialog')).toBeTruthy()
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'v0.3.0 · update to v0.4.0' }))
    expect(screen.getByRole('dialog')).toBeTruthy()
  })
})

describe('modal dialogs', () => {
  const dispatchClose = () =>
    act(() => {
      window.__brenzoEvents?.dispatch('close-requested-while-tracking', null)
    })
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey })
  const inert = (element: Element) => element.closest('[inert]') !== null
  const indicator = () => screen.getByRole('button', { name: 'Update available: version 0.4.0. Show how to update' })

  beforeEach(() => {
    releaseAnswer = () => jsonResponse(release)
  })

  it('the update dialog keeps the focus, Tab and Shift+Tab wrap, and closing gives the focus back', async () => {
    await show({ isTracking: true })
    indicator().focus()
    fireEvent.click(indicator())
    const dialog = screen.getByRole('dialog', { name: 'Update available' })
    expect(document.activeElement).toBe(dialog)
    for (const behind of [screen.getByRole('banner'), screen.getByRole('main'), screen.getByRole('contentinfo')]) {
      expect(inert(behind)).toBe(true)
    }
    expect(inert(dialog)).toBe(false)

    const [download, all, later] = within(dialog).getAllByRole('button')
    tab()
    expect(document.activeElement).toBe(download)
    later!.focus()
    tab()
    expect(document.activeElement).toBe(download)
    tab(true)
    expect(document.activeElement).toBe(later)
    all!.focus()
    tab(true)
    expect(document.activeElement).toBe(all) // between two controls the browser moves on its own

    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(indicator())
    expect(document.querySelectorAll('[inert]')).toHaveLength(0)
  })

  it('the close warning comes over the update dialog as the only live layer, and gives the focus back into it', async () => {
    await show({ isTracking: true })
    fireEvent.click(indicator())
    const update = screen.getByRole('dialog', { name: 'Update available' })
    const all = within(update).getByRole('button', { name: 'All downloads' })
    all.focus()

    dispatchClose()
    const warning = screen.getByRole('alertdialog', { name: 'Tracking active' })
    const [stop, minimize] = within(warning).getAllByRole('button')
    expect(document.activeElement).toBe(minimize)
    expect(inert(update)).toBe(true)
    expect(inert(warning)).toBe(false)
    tab()
    expect(document.activeElement).toBe(stop)
    tab(true)
    expect(document.activeElement).toBe(minimize)
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(screen.getByRole('alertdialog')).toBe(warning)
    expect(screen.getByRole('dialog')).toBe(update)

    fireEvent.click(minimize!)
    await settle()
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(document.activeElement).toBe(all)
    expect(inert(update)).toBe(false)
    expect(inert(screen.getByRole('banner'))).toBe(true)
  })
})
