// The screen shown while no agent is signed in: e-mail and password, then a
// second factor or a choice of workspace when the server asks for one.
import { useEffect, useRef, useState, type FormEvent } from 'react'
import { CircleX, Eye, EyeOff, LoaderCircle, Lock, Mail, ShieldCheck } from 'lucide-react'
import { AGENT_VERSION, DEFAULT_SERVER_URL } from '../../api/constants'
import type { WorkspaceOption } from '../../api/records'
import { normalizeServerUrl } from '../../api/url'
import { readStoreKey } from '../../bridge/storeFile'
import { isRecord } from '../../lib/json'
import { useAgentStore } from '../../store/agentStore'
import {
  EXAMPLE_EMAIL,
  EXAMPLE_SERVER_URL,
  EXPIRED_MESSAGE,
  INVALID_ADDRESS_MESSAGE,
  requestSignIn,
} from './signIn'

export type SignInStep = 'Credentials' | 'TwoFactor' | 'WorkspaceChoice'

const PRODUCT_NAME = 'Brenzotrak'
const ERROR_ID = 'login-error'
const SERVER_FIELD_ID = 'agent-server-field'

const inputClass =
  'w-full rounded-md border border-input bg-background py-2 pl-9 pr-3 text-sm text-foreground ' +
  'placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring ' +
  'aria-[invalid=true]:border-destructive disabled:opacity-60'
const primaryButtonClass =
  'flex w-full items-center justify-center gap-2 rounded-md bg-action px-4 py-2 text-sm font-medium ' +
  'text-action-foreground hover:bg-action-hover hover:text-action-hover-foreground ' +
  'disabled:cursor-not-allowed disabled:opacity-60'
const linkButtonClass = 'text-sm text-primary hover:underline disabled:opacity-60'

/** A workspace as received; the server's members are shown as text whatever their type. */
function label(value: unknown): string {
  return typeof value === 'string' ? value : value == null ? '' : String(value)
}

export function SignInScreen() {
  const [email, setEmail] = useState('')
  const [password, setPassword] = useState('')
  const [error, setError] = useState(() => useAgentStore.getState().signedOutReason ?? '')
  const [busy, setBusy] = useState(false)
  const [workspaces, setWorkspaces] = useState<WorkspaceOption[] | null>(null)
  const [choosing, setChoosing] = useState<string | null>(null)
  const [mfaToken, setMfaToken] = useState<string | null>(null)
  const [code, setCode] = useState('')
  const [server, setServer] = useState(DEFAULT_SERVER_URL)
  const [serverOpen, setServerOpen] = useState(false)
  const [passwordShown, setPasswordShown] = useState(false)

  const emailRef = useRef<HTMLInputElement>(null)
  const codeRef = useRef<HTMLInputElement>(null)

  const step: SignInStep = mfaToken !== null ? 'TwoFactor' : workspaces !== null ? 'WorkspaceChoice' : 'Credentials'

  useEffect(() => {
    let live = true
    readStoreKey<unknown>('lastLogin').then(
      (last) => {
        if (!live || !isRecord(last)) return
        if (typeof last.email === 'string' && last.email !== '') setEmail(last.email)
        if (typeof last.serverUrl === 'string' && last.serverUrl !== '') setServer(last.serverUrl)
      },
      () => {},
    )
    return () => {
      live = false
    }
  }, [])

  useEffect(() => {
    if (step === 'Credentials') emailRef.current?.focus()
  }, [step])

  useEffect(() => {
    if (mfaToken !== null) codeRef.current?.focus()
  }, [mfaToken])

  function resetTwoFactor() {
    setMfaToken(null)
    setCode('')
    setPassword('')
    setError('')
  }

  async function submitSignIn(slug?: string, pair?: { mfaToken: string; mfaCode: string }) {
    const address = normalizeServerUrl(server)
    if (address === null) {
      setServerOpen(true)
      setError(INVALID_ADDRESS_MESSAGE)
      return
    }
    setError('')
    setBusy(true)
    try {
      const result = await requestSignIn({ address, email, password, slug, pair })
      switch (result.kind) {
        case 'workspaceChoice':
          setWorkspaces(result.workspaces)
          break
        case 'twoFactor':
          setWorkspaces(null)
          setMfaToken(result.mfaToken)
          break
        case 'expired':
          resetTwoFactor()
          setError(EXPIRED_MESSAGE)
          break
        case 'refused':
          setError(result.message)
          break
        case 'unreachable':
          setServerOpen(true)
          setError(result.message)
          break
        case 'signedIn': {
          setMfaToken(null)
          setCode('')
          const store = useAgentStore.getState()
          store.setConfig(result.config)
          store.setTokenStorageWarning(result.warning)
          break
        }
      }
    } finally {
      setBusy(false)
    }
  }

  function onCredentials(e: FormEvent) {
    e.preventDefault()
    void submitSignIn()
  }

  function onTwoFactor(e: FormEvent) {
    e.preventDefault()
    const trimmed = code.trim()
    if (trimmed === '' || mfaToken === null) return
    void submitSignIn(undefined, { mfaToken, mfaCode: trimmed })
  }

  async function chooseWorkspace(slug: string) {
    setChoosing(slug)
    try {
      await submitSignIn(slug)
    } finally {
      setChoosing(null)
    }
  }

  function useDifferentAccount() {
    setWorkspaces(null)
    setPassword('')
  }

  function onServerBlur() {
    const normalized = normalizeServerUrl(server)
    if (normalized !== null) setServer(normalized)
  }

  const hasError = error !== ''
  const describedBy = hasError ? ERROR_ID : undefined

  return (
    // The column scrolls when the window is too short for it: the page itself never does.
    <div className="flex h-screen flex-col overflow-y-auto bg-background text-foreground">
      <main className="flex flex-1 flex-col items-center justify-center px-6 py-8">
        <div className="w-full max-w-[320px]">
          <div className="mb-6 flex flex-col items-center text-center">
            <div
              aria-hidden="true"
              className="mb-4 flex h-12 w-12 items-center justify-center rounded-xl text-xl font-bold"
              style={{ backgroundColor: '#D6B56D', color: '#242424', boxShadow: 'inset 0 0 0 2px #B99145' }}
            >
              {PRODUCT_NAME.charAt(0).toUpperCase()}
            </div>
            <h1 className="text-xl font-semibold">Welcome back</h1>
            <p className="mt-1 text-sm text-muted-foreground">Sign in to Brenzotrak Agent</p>
          </div>

          <div className="rounded-xl border border-border bg-card p-5 shadow-sm">
            {hasError && (
              <div
                id={ERROR_ID}
                role="alert"
                className="mb-4 flex items-start gap-2 rounded-md border border-destructive bg-destructive-soft px-3 py-2 text-sm text-destructive"
              >
                <CircleX aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
                <span>{error}</span>
              </div>
            )}

            {step === 'Credentials' && (
              <form onSubmit={onCredentials} aria-describedby={describedBy} className="flex flex-col gap-4">
                <div className="flex flex-col gap-1.5">
                  <label htmlFor="agent-email" className="text-sm font-medium">
                    Email address
                  </label>
                  <div className="relative">
                    <Mail aria-hidden="true" className="pointer-events-none absolute left-3 top-2.5 h-4 w-4 text-muted-foreground" />
                    <input
                      ref={emailRef}
                      id="agent-email"
                      type="email"
                      required
                      autoComplete="email"
                      placeholder={EXAMPLE_EMAIL}
                      value={email}
                      onChange={(e) => setEmail(e.target.value)}
                      aria-invalid={hasError}
                      aria-describedby={describedBy}
                      className={inputClass}
                    />
                  </div>
                </div>

                <div className="flex flex-col gap-1.5">
                  <label htmlFor="agent-password" className="text-sm font-medium">
                    Password
                  </label>
                  <div className="relative">
                    <Lock aria-hidden="true" className="pointer-events-none absolute left-3 top-2.5 h-4 w-4 text-muted-foreground" />
                    <input
                      id="agent-password"
                      type={passwordShown ? 'text' : 'password'}
                      required
                      autoComplete="current-password"
                      placeholder="••••••••"
                      value={password}
                      onChange={(e) => setPassword(e.target.value)}
                      aria-invalid={hasError}
                      aria-describedby={describedBy}
                      className={`${inputClass} pr-10`}
                    />
                    <button
                      type="button"
                      onClick={() => setPasswordShown((shown) => !shown)}
                      title={passwordShown ? 'Hide password' : 'Show password'}
                      aria-label={passwordShown ? 'Hide password' : 'Show password'}
                      aria-pressed={passwordShown}
                      className="absolute right-2 top-1.5 rounded p-1 text-muted-foreground hover:text-foreground"
                    >
                      {passwordShown ? <EyeOff aria-hidden="true" className="h-4 w-4" /> : <Eye aria-hidden="true" className="h-4 w-4" />}
                    </button>
                  </div>
                </div>

                <div className="flex flex-col gap-2">
                  <button
                    type="button"
                    onClick={() => setServerOpen((open) => !open)}
                    aria-expanded={serverOpen}
                    aria-controls={SERVER_FIELD_ID}
                    className="flex w-full items-center justify-between gap-2 text-left text-xs text-muted-foreground"
                  >
                    <span className="truncate">Server: {server === '' ? 'not set' : server}</span>
                    <span className="shrink-0 text-primary">{serverOpen ? 'Done' : 'Change'}</span>
                  </button>
                  {serverOpen && (
                    <div id={SERVER_FIELD_ID} className="flex flex-col gap-1.5">
                      <label htmlFor="agent-server" className="text-sm font-medium">
                        Server address
                      </label>
                      <input
                        id="agent-server"
                        type="url"
                        spellCheck={false}
                        autoComplete="url"
                        placeholder={EXAMPLE_SERVER_URL}
                        value={server}
                        onChange={(e) => setServer(e.target.value)}
                        onBlur={onServerBlur}
                        className="w-full rounded-md border border-input bg-background px-3 py-2 text-sm text-foreground placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring"
                      />
                      <p className="text-xs text-muted-foreground">Ask your administrator if you are not sure.</p>
                    </div>
                  )}
                </div>

                <button type="submit" disabled={busy} className={primaryButtonClass}>
                  {busy ? (
                    <>
                      <LoaderCircle aria-hidden="true" className="h-4 w-4 animate-spin" />
                      Signing in...
                    </>
                  ) : (
                    'Sign in'
                  )}
                </button>
              </form>
            )}

            {step === 'TwoFactor' && (
              <form onSubmit={onTwoFactor} aria-describedby={describedBy} className="flex flex-col gap-4">
                <div>
                  <h2 className="text-base font-semibold">Two-factor authentication</h2>
                  <p className="mt-1 text-sm text-muted-foreground">
                    Enter the 6-digit code from your authenticator app, or one of your recovery codes.
                  </p>
                </div>
                <div className="flex flex-col gap-1.5">
                  <label htmlFor="mfa-code" className="text-sm font-medium">
                    Authentication code
                  </label>
                  <input
                    ref={codeRef}
                    id="mfa-code"
                    type="text"
                    autoComplete="one-time-code"
                    placeholder="123456"
                    maxLength={16}
                    required
                    disabled={busy}
                    value={code}
                    onChange={(e) => setCode(e.target.value)}
                    className="w-full rounded-md border border-input bg-background px-3 py-2 text-sm tracking-widest text-foreground placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring disabled:opacity-60"
                  />
                </div>
                <button type="submit" disabled={busy || code.trim() === ''} className={primaryButtonClass}>
                  {busy ? 'Verifying…' : 'Verify'}
                </button>
                <button type="button" onClick={resetTwoFactor} className={linkButtonClass}>
                  Cancel
                </button>
              </form>
            )}

            {step === 'WorkspaceChoice' && workspaces !== null && (
              <div className="flex flex-col gap-4">
                <div>
                  <h2 className="text-base font-semibold">Choose a workspace</h2>
                  <p className="mt-1 break-words text-sm text-muted-foreground">
                    {email} belongs to more than one workspace.
                  </p>
                </div>
                <ul aria-label="Your workspaces" className="flex flex-col gap-2">
                  {workspaces.map((workspace, index) => {
                    const name = label(workspace?.name)
                    const slug = label(workspace?.slug)
                    return (
                      <li key={`${index}:${slug}`}>
                        <button
                          type="button"
                          disabled={busy}
                          onClick={() => void chooseWorkspace(slug)}
                          className="flex w-full items-center gap-3 rounded-md border border-border px-3 py-2 text-left hover:bg-accent disabled:opacity-60"
                        >
                          <span
                            aria-hidden="true"
                            className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md bg-primary-soft text-sm font-semibold text-primary"
                          >
                            {name.charAt(0).toUpperCase()}
                          </span>
                          <span className="flex min-w-0 flex-1 flex-col">
                            <span className="truncate text-sm font-medium">{name}</span>
                            <span className="truncate text-xs text-muted-foreground">{slug}</span>
                          </span>
                          <span aria-hidden="true" className="text-muted-foreground">
                            {choosing === slug ? '…' : '›'}
                          </span>
                        </button>
                      </li>
                    )
                  })}
                </ul>
                <button type="button" onClick={useDifferentAccount} className={linkButtonClass}>
                  Use a different account
                </button>
              </div>
            )}
          </div>

          <p className="mt-4 flex items-center justify-center gap-1.5 text-xs text-muted-foreground">
            <ShieldCheck aria-hidden="true" className="h-3.5 w-3.5" />
            Sign in with your Brenzotrak work account
          </p>
        </div>
      </main>
      <footer className="py-3 text-center text-2xs text-subtle-foreground">Brenzotrak Agent v{AGENT_VERSION}</footer>
    </div>
  )
}
