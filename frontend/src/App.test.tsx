import { act, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it } from 'vitest'
import { App } from './App'
import { initialAgentState, useAgentStore } from './store/agentStore'
import { STORE_FILE } from './bridge/storeFile'
import { fakeStorePlugin, flushPromises, installFakeBridge, installFakeFetch, installMatchMedia, jsonResponse } from './testing/fakes'
import type { AgentConfig } from './store/config'

const config = {
  serverUrl: 'https://org.example.com',
  apiToken: 't',
  agentId: 'a',
} as AgentConfig

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
})

describe('App', () => {
  it('shows the product name and takes over the theme from the store file', async () => {
    installFakeBridge(fakeStorePlugin(new Map([[STORE_FILE, { themeMode: 'dark' }]])))
    installFakeFetch(() => jsonResponse({}))
    installMatchMedia(false)
    render(<App />)
    expect(screen.getByRole('heading', { name: 'Brenzotrak Agent' })).toBeTruthy()
    expect(document.documentElement.getAttribute('data-theme')).toBe('synced')
    await act(() => flushPromises(20))
    expect(useAgentStore.getState().themeMode).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })

  it('follows the desktop in system mode only', async () => {
    installFakeBridge(fakeStorePlugin(new Map()))
    installFakeFetch(() => jsonResponse({}))
    const desktop = installMatchMedia(false)
    const { unmount } = render(<App />)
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
    render(<App />)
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
