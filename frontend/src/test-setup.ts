import { afterEach } from 'vitest'
import { cleanup } from '@testing-library/react'
import { removeFakeBridge } from './testing/fakes'

afterEach(() => {
  // Tests that run in plain Node (no document) have nothing to clean up.
  if (typeof window === 'undefined') return
  cleanup()
  removeFakeBridge()
  document.documentElement.className = ''
  document.documentElement.removeAttribute('style')
  document.documentElement.removeAttribute('data-theme')
  document.head.querySelectorAll('#platform-theme').forEach((e) => e.remove())
  try {
    window.localStorage.clear()
  } catch {
    // Some tests replace local storage with one that throws.
  }
})
