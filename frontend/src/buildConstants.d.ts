/** The version in the front end's package manifest, put in by the build (vite.config.ts). */
declare const __AGENT_VERSION__: string
