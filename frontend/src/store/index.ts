export * from './config'
export * from './agentStore'
