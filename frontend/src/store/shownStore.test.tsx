import { act, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { initialAgentState, useAgentStore } from './agentStore'
import { useShownStore } from './shownStore'

let visibility: DocumentVisibilityState = 'visible'
function setVisibility(value: DocumentVisibilityState) {
  visibility = value
  act(() => void document.dispatchEvent(new Event('visibilitychange')))
}

const renders = { clock: 0, share: 0 }
function Clock() {
  const seconds = useShownStore((s) => s.activeDuration + s.idleDuration)
  renders.clock += 1
  return <span data-testid="clock">{seconds}</span>
}
function Share() {
  const active = useShownStore((s) => s.activeDuration)
  renders.share += 1
  return <span data-testid="share">{active}</span>
}
const shown = () => ['clock', 'share'].map((id) => Number(screen.getByTestId(id).textContent))

function tick(seconds = 1) {
  act(() => {
    for (let i = 0; i < seconds; i++) useAgentStore.getState().incrementActive()
  })
}

beforeEach(() => {
  useAgentStore.setState(initialAgentState())
  visibility = 'visible'
  renders.clock = renders.share = 0
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  render(
    <>
      <Clock />
      <Share />
    </>,
  )
})

afterEach(() => {
  vi.restoreAllMocks()
})

describe('figures while the page is hidden', () => {
  it('render nothing while hidden and show the current value as soon as the page is shown', () => {
    tick()
    expect(shown()).toEqual([1, 1])
    const rendersWhenHidden = { ...renders }

    setVisibility('hidden')
    tick(30)
    act(() => useAgentStore.getState().incrementIdle())
    expect(renders).toEqual(rendersWhenHidden)
    expect(shown()).toEqual([1, 1])
    expect(useAgentStore.getState().activeDuration).toBe(31)

    setVisibility('visible')
    expect(shown()).toEqual([32, 31])
    tick()
    expect(shown()).toEqual([33, 32])
  })

  it('shown again with nothing changed meanwhile, render nothing', () => {
    setVisibility('hidden')
    const before = { ...renders }
    setVisibility('visible')
    expect(renders).toEqual(before)
  })
})
