import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from '../../store/agentStore'
import { TOKEN_STORAGE_WARNING } from '../../store/config'
import { flushPromises, installFakeFetch, jsonResponse, type FetchRequest } from '../../testing/fakes'
import { installFakeNative, type FakeNative } from '../../sync/fakeNative'
import { SignInScreen } from './SignInScreen'

let native: FakeNative

const signedIn = { data: { token: 'tok-new', agentId: 'agent-9', tenantId: 't9', userEmail: 'you@company.com' } }

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
  native = installFakeNative()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

async function show(file: Record<string, unknown> = {}) {
  native = installFakeNative(file)
  render(<SignInScreen />)
  await act(() => flushPromises(20))
}

const email = () => screen.getByLabelText('Email address') as HTMLInputElement
const password = () => screen.getByLabelText('Password') as HTMLInputElement
const alertText = () => screen.queryByRole('alert')?.textContent ?? null
const bodyOf = (r: FetchRequest) => JSON.parse(r.init.body as string) as Record<string, unknown>

async function submitCredentials(mail = 'you@company.com', pass = 'secret') {
  fireEvent.change(email(), { target: { value: mail } })
  fireEvent.change(password(), { target: { value: pass } })
  fireEvent.submit(email().form!)
  await act(() => flushPromises(40))
}

describe('the credentials step', () => {
  it('shows the screen with its fields, the default server and the footer, the e-mail field focused', async () => {
    await show()
    expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeTruthy()
    expect(screen.getByText('Sign in to Brenzotrak Agent')).toBeTruthy()
    expect(screen.getByText('B')).toBeTruthy()
    expect(screen.getByText('Sign in with your Brenzotrak work account')).toBeTruthy()
    expect(screen.getByText('Brenzotrak Agent v0.3.0')).toBeTruthy()
    expect(email().id).toBe('agent-email')
    expect(email().type).toBe('email')
    expect(email().required).toBe(true)
    expect(email().placeholder).toBe('you@company.com')
    expect(email().autocomplete).toBe('email')
    expect(password().id).toBe('agent-password')
    expect(password().type).toBe('password')
    expect(password().placeholder).toBe('••••••••')
    expect(password().autocomplete).toBe('current-password')
    expect(document.activeElement).toBe(email())
    const serverRow = screen.getByRole('button', { name: /^Server: / })
    expect(serverRow.textContent).toBe('Server: https://app.brenzotrak.comChange')
    expect(serverRow.getAttribute('aria-expanded')).toBe('false')
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy()
    expect(alertText()).toBeNull()
  })

  it('fills in the last e-mail and server address from the store file', async () => {
    await show({ lastLogin: { email: 'me@company.com', serverUrl: 'https://tracking.company.com' } })
    expect(email().value).toBe('me@company.com')
    expect(screen.getByRole('button', { name: /^Server: / }).textContent).toContain('https://tracking.company.com')
  })

  it('keeps the defaults when the last login is empty or unreadable', async () => {
    await show({ lastLogin: { email: '', serverUrl: '' } })
    expect(email().value).toBe('')
    expect(screen.getByRole('button', { name: /^Server: / }).textContent).toContain('https://app.brenzotrak.com')
  })

  it('switches the password between hidden and shown', async () => {
    await show()
    const toggle = screen.getByRole('button', { name: 'Show password' })
    expect(toggle.getAttribute('aria-pressed')).toBe('false')
    fireEvent.click(toggle)
    expect(password().type).toBe('text')
    const hide = screen.getByRole('button', { name: 'Hide password' })
    expect(hide.getAttribute('title')).toBe('Hide password')
    expect(hide.getAttribute('aria-pressed')).toBe('true')
    fireEvent.click(hide)
    expect(password().type).toBe('password')
  })

  it('opens the server field, normalises a usable address on leaving it and leaves anything else as typed', async () => {
    await show()
    fireEvent.click(screen.getByRole('button', { name: /^Server: / }))
    const row = screen.getByRole('button', { name: /^Server: / })
    expect(row.getAttribute('aria-expanded')).toBe('true')
    expect(row.textContent).toContain('Done')
    const field = screen.getByLabelText('Server address') as HTMLInputElement
    expect(field.id).toBe('agent-server')
    expect(field.type).toBe('url')
    expect(field.placeholder).toBe('https://tracking.company.com')
    expect(field.getAttribute('spellcheck')).toBe('false')
    expect(document.getElementById('agent-server-field')).not.toBeNull()
    expect(screen.getByText('Ask your administrator if you are not sure.')).toBeTruthy()

    for (const [typed, after] of [
      ['Tracking.Company.com/', 'https://tracking.company.com'],
      ['http://127.0.0.1:8787//', 'http://127.0.0.1:8787'],
      ['ftp://files.company.com', 'ftp://files.company.com'],
      ['', ''],
    ]) {
      fireEvent.change(field, { target: { value: typed } })
      fireEvent.blur(field)
      expect(field.value).toBe(after)
    }
    expect(row.textContent).toBe('Server: not setDone')
    fireEvent.click(row)
    expect(document.getElementById('agent-server-field')).toBeNull()
  })

  it('refuses an address it cannot use, opens the field and sends nothing', async () => {
    const { requests } = installFakeFetch(() => jsonResponse(signedIn))
    await show({ lastLogin: { email: 'you@company.com', serverUrl: 'ftp://files.company.com' } })
    await submitCredentials()
    expect(requests).toHaveLength(0)
    expect(alertText()).toBe('Enter a valid server address, e.g. https://tracking.company.com')
    expect(screen.getByLabelText('Server address')).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Sign in' })).toHaveProperty('disabled', false)
  })

  it('shows a refusal, marks the fields invalid and clears the message with the next submit', async () => {
    let answer = () => jsonResponse({ error: 'Wrong password' }, 401)
    installFakeFetch(() => answer())
    await show()
    await submitCredentials()
    expect(alertText()).toBe('Wrong password')
    expect(screen.getByRole('alert').id).toBe('login-error')
    expect(email().getAttribute('aria-invalid')).toBe('true')
    expect(password().getAttribute('aria-describedby')).toBe('login-error')
    expect(email().form!.getAttribute('aria-describedby')).toBe('login-error')

    let release: () => void = () => {}
    answer = () => new Promise<Response>((resolve) => (release = () => resolve(jsonResponse({ error: 'Still wrong' }, 401)))) as never
    fireEvent.submit(email().form!)
    await act(() => flushPromises(40))
    expect(alertText()).toBeNull()
    expect(email().getAttribute('aria-invalid')).toBe('false')
    const busyButton = screen.getByRole('button', { name: 'Signing in...' })
    expect(busyButton).toHaveProperty('disabled', true)
    await act(async () => {
      release()
      await flushPromises(40)
    })
    expect(alertText()).toBe('Still wrong')
    expect(screen.getByRole('button', { name: 'Sign in' })).toHaveProperty('disabled', false)
  })

  it('opens the server field when the server cannot be reached', async () => {
    installFakeFetch(() => Promise.reject(new TypeError('Load failed')))
    await show({ lastLogin: { email: 'you@company.com', serverUrl: 'https://tracking.company.com' } })
    await submitCredentials()
    expect(alertText()).toBe('Cannot reach https://tracking.company.com. Check your internet connection and the server address.')
    expect(screen.getByLabelText('Server address')).toBeTruthy()
  })

  it('starts with the message of an ended session, which goes with the first submit', async () => {
    useAgentStore.setState({ signedOutReason: 'Your session has ended. Sign in again to resume tracking.' })
    installFakeFetch(() => jsonResponse({ error: 'Nope' }, 401))
    await show()
    expect(alertText()).toBe('Your session has ended. Sign in again to resume tracking.')
    await submitCredentials()
    expect(alertText()).toBe('Nope')
  })

  it('signs in: the tracking configuration is set, the token kept out of the file, the warning handed on', async () => {
    native.keychain.persisted = false
    await show()
    native.keychain.persisted = false
    installFakeFetch(() => jsonResponse(signedIn))
    await submitCredentials(' you@company.com ')
    const state = useAgentStore.getState()
    expect(state.config).toMatchObject({ apiToken: 'tok-new', agentId: 'agent-9', serverUrl: 'https://app.brenzotrak.com' })
    expect(state.isConnected).toBe(true)
    expect(state.tokenStorageWarning).toBe(TOKEN_STORAGE_WARNING)
    expect(native.file().lastLogin).toEqual({ email: 'you@company.com', serverUrl: 'https://app.brenzotrak.com' })
  })
})

describe('the workspace and second-factor steps', () => {
  const workspaces = [
    { name: 'acme Corp', slug: 'acme' },
    { name: 'Beta', slug: 'beta' },
  ]

  it('goes from a workspace choice to a second factor to a signed-in agent', async () => {
    const answers: (() => Response)[] = [
      () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE' }, workspaces }, 409),
      () => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-1' }, 401),
      () => jsonResponse({ error: { message: 'Invalid code' } }, 401),
      () => jsonResponse(signedIn),
    ]
    const { requests } = installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials('you@company.com')

    expect(screen.getByRole('heading', { name: 'Choose a workspace' })).toBeTruthy()
    expect(screen.getByText('you@company.com belongs to more than one workspace.')).toBeTruthy()
    const list = screen.getByRole('list', { name: 'Your workspaces' })
    const buttons = within(list).getAllByRole('button')
    expect(buttons.map((b) => b.textContent)).toEqual(['Aacme Corpacme›', 'BBetabeta›'])

    fireEvent.click(buttons[1]!)
    await act(() => flushPromises(40))
    expect(bodyOf(requests[1]!).tenantSlug).toBe('beta')

    expect(screen.getByRole('heading', { name: 'Two-factor authentication' })).toBeTruthy()
    expect(screen.queryByRole('list', { name: 'Your workspaces' })).toBeNull()
    const code = screen.getByLabelText('Authentication code') as HTMLInputElement
    expect(code.id).toBe('mfa-code')
    expect(code.maxLength).toBe(16)
    expect(code.placeholder).toBe('123456')
    expect(code.autocomplete).toBe('one-time-code')
    expect(document.activeElement).toBe(code)
    const verify = screen.getByRole('button', { name: 'Verify' })
    expect(verify).toHaveProperty('disabled', true)
    fireEvent.change(code, { target: { value: '   ' } })
    expect(verify).toHaveProperty('disabled', true)

    fireEvent.change(code, { target: { value: ' 654321 ' } })
    fireEvent.submit(code.form!)
    await act(() => flushPromises(40))
    expect(bodyOf(requests[2]!)).toMatchObject({ mfaToken: 'mfa-1', mfaCode: '654321' })
    expect(bodyOf(requests[2]!)).not.toHaveProperty('tenantSlug')
    // A wrong code keeps the step and the code, with the server's text.
    expect(alertText()).toBe('Invalid code')
    expect((screen.getByLabelText('Authentication code') as HTMLInputElement).value).toBe(' 654321 ')

    fireEvent.submit(code.form!)
    await act(() => flushPromises(40))
    expect(useAgentStore.getState().config?.apiToken).toBe('tok-new')
    expect(useAgentStore.getState().tokenStorageWarning).toBeNull()
  })

  it('marks the workspace being chosen and disables every choice while busy', async () => {
    let release: () => void = () => {}
    const answers: (() => Response | Promise<Response>)[] = [
      () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE' }, workspaces }, 409),
      () => new Promise((resolve) => (release = () => resolve(jsonResponse({ error: 'No access' }, 403)))),
    ]
    installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials()
    fireEvent.click(screen.getAllByRole('button', { name: /acme/ })[0]!)
    await act(() => flushPromises(40))
    const buttons = within(screen.getByRole('list')).getAllByRole('button')
    expect(buttons.map((b) => b.textContent!.slice(-1))).toEqual(['…', '›'])
    expect(buttons.every((b) => (b as HTMLButtonElement).disabled)).toBe(true)
    await act(async () => {
      release()
      await flushPromises(40)
    })
    expect(alertText()).toBe('No access')
    expect(within(screen.getByRole('list')).getAllByRole('button').map((b) => b.textContent!.slice(-1))).toEqual(['›', '›'])
  })

  it('goes back with "Use a different account", emptying the password and keeping the message', async () => {
    const answers = [
      () => jsonResponse({ error: { code: 'WORKSPACE_CHOICE' }, workspaces }, 409),
      () => jsonResponse({ error: 'Not a member' }, 403),
    ]
    installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials('you@company.com', 'secret')
    fireEvent.click(screen.getAllByRole('button', { name: /Beta/ })[0]!)
    await act(() => flushPromises(40))
    fireEvent.click(screen.getByRole('button', { name: 'Use a different account' }))
    await act(() => flushPromises(5))
    expect(email().value).toBe('you@company.com')
    expect(password().value).toBe('')
    expect(alertText()).toBe('Not a member')
    expect(document.activeElement).toBe(email())
  })

  it.each([
    { name: 'from the second factor', viaTwoFactor: true },
    { name: 'from the credentials form', viaTwoFactor: false },
  ])('returns to the credentials with the expiry message on MFA_EXPIRED $name', async ({ viaTwoFactor }) => {
    const answers = [
      ...(viaTwoFactor ? [() => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-1' }, 401)] : []),
      () => jsonResponse({ error: { code: 'MFA_EXPIRED' } }, 400),
    ]
    installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials('you@company.com', 'secret')
    if (viaTwoFactor) {
      fireEvent.change(screen.getByLabelText('Authentication code'), { target: { value: '111111' } })
      fireEvent.submit((screen.getByLabelText('Authentication code') as HTMLInputElement).form!)
      await act(() => flushPromises(40))
    }
    expect(alertText()).toBe('Your sign-in has expired. Please sign in again.')
    expect(email().value).toBe('you@company.com')
    expect(password().value).toBe('')
    expect(document.activeElement).toBe(email())
  })

  it('cancels the second factor: credentials again, password and message cleared', async () => {
    const answers = [
      () => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-1' }, 401),
      () => jsonResponse({ error: 'Invalid code' }, 401),
    ]
    installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials()
    const code = screen.getByLabelText('Authentication code')
    fireEvent.change(code, { target: { value: '000000' } })
    fireEvent.submit((code as HTMLInputElement).form!)
    await act(() => flushPromises(40))
    expect(alertText()).toBe('Invalid code')
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    await act(() => flushPromises(5))
    expect(alertText()).toBeNull()
    expect(password().value).toBe('')
    expect(document.activeElement).toBe(email())
    // The code is gone too: a new second factor starts empty.
    installFakeFetch(() => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-2' }, 401))
    await submitCredentials()
    expect((screen.getByLabelText('Authentication code') as HTMLInputElement).value).toBe('')
  })
})

describe('busy second factor', () => {
  it('shows "Verifying…" and disables the code while the request runs', async () => {
    let release: () => void = () => {}
    const answers: (() => Response | Promise<Response>)[] = [
      () => jsonResponse({ error: { code: 'MFA_REQUIRED' }, mfaToken: 'mfa-1' }, 401),
      () => new Promise((resolve) => (release = () => resolve(jsonResponse({ error: 'Invalid code' }, 401)))),
    ]
    installFakeFetch(() => answers.shift()!())
    await show()
    await submitCredentials()
    const code = screen.getByLabelText('Authentication code') as HTMLInputElement
    fireEvent.change(code, { target: { value: '123456' } })
    fireEvent.submit(code.form!)
    await act(() => flushPromises(40))
    expect(screen.getByRole('button', { name: 'Verifying…' })).toHaveProperty('disabled', true)
    expect(code.disabled).toBe(true)
    await act(async () => {
      release()
      await flushPromises(40)
    })
    await waitFor(() => expect(screen.getByRole('button', { name: 'Verify' })).toBeTruthy())
  })
})
