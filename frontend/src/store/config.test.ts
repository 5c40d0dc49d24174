import { describe, expect, it } from 'vitest'
import { stripToken, type AgentConfig } from './config'

describe('stripToken', () => {
  it('drops the token and keeps the other members in order', () => {
    const config: AgentConfig = {
      serverUrl: 'https://s.test', tenantSlug: '', userEmail: 'e', userName: 'n', apiToken: 'secret',
      agentId: 'a', tenantId: '', screenshotInterval: 0, activitySyncInterval: 60, heartbeatInterval: 30,
      idleThreshold: 300, blurScreenshots: false, screenshotsEnabled: true,
    }
    const stored = stripToken(config)
    expect(JSON.stringify(stored)).not.toContain('secret')
    expect(Object.keys(stored)).toEqual(Object.keys(config).filter((k) => k !== 'apiToken'))
    expect(config.apiToken).toBe('secret')
  })
})
