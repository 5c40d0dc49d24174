import { act, render, screen } from '@testing-library/react'
import { StrictMode } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AgentRoot } from './AgentRoot'
import { initialAgentState, useAgentStore } from './store/agentStore'
import { STORE_FILE } from './bridge/storeFile'
import {
  fakeStorePlugin,
  flushPromises,
  hangingFetch,
  installFakeBridge,
  installFakeFetch,
  installMatchMedia,
  jsonResponse,
  type FetchRequest,
} from './testing/fakes'
import { installFakeNative } from './sync/fakeNative'
import { resetUploadLoopsForTests } from './sync/uploadLoops'
import { signOut } from './session/signOut'
import type { AgentConfig } from './store/config'
import { stripToken } from './store/config'

const config = {
  serverUrl: 'https://org.example.com',
  apiToken: 't',
  agentId: 'a',
} as AgentConfig

const storedConfig: AgentConfig = {
  serverUrl: 'https://tracking.company.com',
  tenantSlug: 'acme',
  userEmail: 'you@company.com',
  userName: 'you',
  apiToken: 'tok-kc',
  agentId: 'agent-1',
  tenantId: 'tenant-1',
  screenshotInterval: 300,
  activitySyncInterval: 60,
  heartbeatInterval: 30,
  idleThreshold: 300,
  blurScreenshots: false,
  screenshotsEnabled: true,
}

const isHeartbeat = (r: FetchRequest) => r.url.endsWith('/api/v1/agent/heartbeat')

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
  resetUploadLoopsForTests()
})

afterEach(() => {
  resetUploadLoopsForTests()
})

describe('theme upkeep', () => {
  it('takes over the theme from the store file', async () => {
    installFakeBridge(fakeStorePlugin(new Map([[STORE_FILE, { themeMode: 'dark' }]])))
    installFakeFetch(() => jsonResponse({}))
    installMatchMedia(false)
    render(<AgentRoot />)
    expect(document.documentElement.getAttribute('data-theme')).toBe('synced')
    await act(() => flushPromises(20))
    expect(useAgentStore.getState().themeMode).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })

  it('follows the desktop in system mode only', async () => {
    installFakeBridge(fakeStorePlugin(new Map()))
    installFakeFetch(() => jsonResponse({}))
    const desktop = installMatchMedia(false)
    const { unmount } = render(<AgentRoot />)
    await act(() => flushPromises(20))
    expect(useAgentStore.getState().darkMode).toBe(false)
    act(() => desktop.setDark(true))
    expect(useAgentStore.getState().darkMode).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)

    act(() => useAgentStore.getState().setThemeMode('light', false))
    act(() => desktop.setDark(false))
    act(() => desktop.setDark(true))
    expect(useAgentStore.getState().darkMode).toBe(false)
    unmount()
    expect(desktop.listenerCount()).toBe(0)
  })

  it('fetches the server theme from the default address, the signed-in server, and the default again after logout', async () => {
    installFakeBridge(fakeStorePlugin(new Map()))
    const { requests } = installFakeFetch(() => jsonResponse({ version: 2, presetId: 'evergreen' }))
    installMatchMedia(false)
    render(<AgentRoot />)
    await act(() => flushPromises(20))
    act(() => useAgentStore.getState().setConfig(config))
    await act(() => flushPromises(20))
    act(() => useAgentStore.getState().logout())
    await act(() => flushPromises(20))
    const themeCalls = requests.map((r) => r.url).filter((u) => u.endsWith('/api/v1/mobile/theme'))
    expect(themeCalls).toEqual([
      'https://app.brenzotrak.com/api/v1/mobile/theme',
      'https://org.example.com/api/v1/mobile/theme',
      'https://app.brenzotrak.com/api/v1/mobile/theme',
    ])
    expect(document.getElementById('platform-theme')?.getAttribute('data-version')).toBe('2')
  })
})

describe('the view', () => {
  beforeEach(() => {
    installMatchMedia(false)
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('shows only the restoring status until the restore ends, then the sign-in view', async () => {
    installFakeNative()
    installFakeFetch(() => jsonResponse({}))
    render(<AgentRoot />)
    const status = screen.getByRole('status')
    expect(status.textContent).toBe('Restoring session…')
    expect(status.getAttribute('aria-live')).toBe('polite')
    expect(screen.queryByRole('heading', { name: 'Welcome back' })).toBeNull()
    await act(() => flushPromises(30))
    expect(screen.queryByRole('status')).toBeNull()
    expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('opens the tracking view online for a stored session the server accepts, and follows sign-in and logout', async () => {
    const native = installFakeNative({ session: stripToken(storedConfig) })
    native.keychain.token = 'tok-kc'
    const { requests } = installFakeFetch(() => jsonResponse({}))
    render(<AgentRoot />)
    await act(() => flushPromises(40))
    expect(requests.filter(isHeartbeat)).toHaveLength(1)
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy()
    expect(useAgentStore.getState().isConnected).toBe(true)
    expect(useAgentStore.getState().isTracking).toBe(false)

    act(() => useAgentStore.getState().logout())
    await act(() => flushPromises(20))
    expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeTruthy()
    act(() => useAgentStore.getState().setConfig(storedConfig))
    await act(() => flushPromises(20))
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy()
  })

  it('opens the sign-in view with the message when the server rejects the stored session', async () => {
    const native = installFakeNative({ session: stripToken(storedConfig) })
    native.keychain.token = 'tok-kc'
    const { requests } = installFakeFetch((r) => (isHeartbeat(r) ? jsonResponse({}, 401) : jsonResponse({})))
    render(<AgentRoot />)
    await act(() => flushPromises(40))
    expect(screen.getByRole('alert').textContent).toBe('Your session has ended. Please sign in again.')
    expect(requests.some((r) => r.url.endsWith('/logout'))).toBe(false)
  })

  it('waits at most 10 s for the server, then opens the tracking view offline', async () => {
    vi.useFakeTimers()
    try {
      const native = installFakeNative({ session: stripToken(storedConfig) })
      native.keychain.token = 'tok-kc'
      installFakeFetch((r) => (isHeartbeat(r) ? hangingFetch(r) : jsonResponse({})))
      render(<AgentRoot />)
      await act(() => vi.advanceTimersByTimeAsync(9_999))
      expect(screen.getByRole('status').textContent).toBe('Restoring session…')
      await act(() => vi.advanceTimersByTimeAsync(1))
      await act(() => flushPromises(40))
      expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy()
      expect(useAgentStore.getState().isConnected).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('restores once, even when effects run twice', async () => {
    const native = installFakeNative({ session: stripToken(storedConfig) })
    native.keychain.token = 'tok-kc'
    const { requests } = installFakeFetch(() => jsonResponse({}))
    render(
      <StrictMode>
        <AgentRoot />
      </StrictMode>,
    )
    await act(() => flushPromises(40))
    expect(requests.filter(isHeartbeat)).toHaveLength(1)
    expect(native.commands().filter((c) => c === 'load_agent_token')).toHaveLength(1)
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy()
  })

  it.each([
    {
      name: 'a session the server ended keeps the last login and shows the message',
      end: () => useAgentStore.getState().sessionEnded('Your session has ended. Sign in again to resume tracking.'),
      email: 'you@company.com',
      server: 'https://tracking.company.com',
      alert: 'Your session has ended. Sign in again to resume tracking.',
    },
    {
      name: 'a sign-out starts the next form empty, with the default server',
      end: () => void signOut(),
      email: '',
      server: 'https://app.brenzotrak.com',
      alert: null,
    },
  ])('$name', async ({ end, email, server, alert }) => {
    const lastLogin = { email: 'you@company.com', serverUrl: 'https://tracking.company.com' }
    const native = installFakeNative({ session: stripToken(storedConfig), lastLogin })
    native.keychain.token = 'tok-kc'
    installFakeFetch(() => jsonResponse({}))
    render(<AgentRoot />)
    await act(() => flushPromises(40))
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy()
    act(end)
    await act(() => flushPromises(60))
    expect((screen.getByLabelText('Email address') as HTMLInputElement).value).toBe(email)
    expect(screen.getByRole('button', { name: /^Server: / }).textContent).toContain(server)
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(alert)
    expect(native.keychain.token).toBeNull()
    expect(native.file().session).toBeUndefined()
  })

  it('still leaves the restoring view when the restore fails', async () => {
    const native = installFakeNative()
    native.failing.set('load_agent_token', 'keyring exploded')
    installFakeFetch(() => jsonResponse({}))
    render(<AgentRoot />)
    await act(() => flushPromises(30))
    expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeTruthy()
  })
})
