import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
// Loaded first so the native side's event dispatcher exists before anything
// else runs.
import './bridge'
import './index.css'
import { AgentRoot } from './AgentRoot'
import { installQuitHook } from './sync/quit'

installQuitHook()

const root = document.getElementById('root')
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AgentRoot />
    </StrictMode>,
  )
}
