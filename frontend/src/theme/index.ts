export * from './mode'
export * from './presets'
export * from './serverTheme'
