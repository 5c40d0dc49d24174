import { fireEvent, render, screen } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ErrorBoundary } from './ErrorBoundary'

let failWith: unknown = null

function Screen() {
  if (failWith !== null) throw failWith
  return <p>screen content</p>
}

beforeEach(() => {
  failWith = null
  // React reports caught rendering errors on the console; keep the output clean.
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('ErrorBoundary', () => {
  it('renders its children while nothing fails', () => {
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    )
    expect(screen.getByText('screen content')).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it.each([
    { name: 'an error with a message', thrown: new Error('config.serverUrl is undefined'), text: 'config.serverUrl is undefined' },
    { name: 'an error without a message', thrown: new Error(''), text: 'An unexpected error occurred' },
    { name: 'a thrown text', thrown: 'boom', text: 'An unexpected error occurred' },
  ])('replaces the screen with the alert on $name, and "Try again" renders it afresh', ({ thrown, text }) => {
    failWith = thrown
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    )
    const alert = screen.getByRole('alert')
    expect(screen.getByRole('heading', { name: 'Something went wrong' })).toBeTruthy()
    expect(alert.textContent).toContain(text)
    expect(screen.queryByText('screen content')).toBeNull()

    // Still failing: the alert comes back.
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(screen.getByRole('heading', { name: 'Something went wrong' })).toBeTruthy()

    failWith = null
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }))
    expect(screen.getByText('screen content')).toBeTruthy()
    expect(screen.queryByRole('alert')).toBeNull()
  })
})
