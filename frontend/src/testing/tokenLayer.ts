// Reads the token layer of a style sheet, as written in src/index.css or as
// the build minified it: the light rule on the root, the dark rule on the
// `dark` class and the media rule for a dark desktop.

export const BASE_TOKENS = `radius champagne rich-gold deep-gold teal emerald graphite ink ivory cream navy nav nav-foreground nav-hover
nav-active nav-border navy-foreground action action-foreground action-hover action-hover-foreground premium premium-foreground
premium-hover gold gold-foreground gold-soft gold-strong teal-strong teal-soft ai ai-strong ai-soft link background surface-muted
foreground card muted muted-foreground subtle-foreground accent border border-strong input overlay primary primary-foreground
primary-hover primary-soft ring destructive destructive-foreground destructive-soft success success-soft warning warning-foreground
warning-soft info info-soft`.split(/\s+/)

export const SAME_IN_BOTH = `radius champagne rich-gold deep-gold emerald graphite ink navy navy-foreground action action-foreground action-hover
action-hover-foreground premium premium-foreground premium-hover gold gold-foreground`.split(/\s+/)

/** The tokens that the page's own rules read; the others are defined for the server theme's sake. */
export const PAGE_TOKENS = `accent action action-foreground action-hover action-hover-foreground background border border-strong card champagne
destructive destructive-foreground destructive-soft foreground info info-soft input muted muted-foreground nav nav-border
nav-foreground nav-hover overlay primary primary-soft radius ring subtle-foreground success success-soft teal-soft teal-strong
warning warning-soft`.split(/\s+/)

const RULES = {
  light: /(?:^|[};/])\s*:root\s*\{([^}]*)\}/,
  dark: /(?:^|[};/])\s*\.dark\s*\{([^}]*)\}/,
  media: /@media\s*\(prefers-color-scheme:\s*dark\)\s*\{\s*:root:not\(\[data-theme\]\)\s*\{([^}]*)\}\s*\}/,
}

export interface TokenLayer {
  /** Declarations in order: property name to value. */
  light: Map<string, string>
  dark: Map<string, string>
  media: Map<string, string>
  /** The style sheet without the three rules. */
  rest: string
  /** Where the light rule starts. */
  at: number
}

function declarations(body: string): Map<string, string> {
  const entries = body
    .split(';')
    .map((d) => d.trim())
    .filter((d) => d !== '' && !d.startsWith('/*'))
    .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()] as [string, string])
  return new Map(entries)
}

export function tokenLayer(css: string): TokenLayer {
  let rest = css
  const found = Object.fromEntries(
    Object.entries(RULES).map(([name, pattern]) => {
      const match = pattern.exec(css)
      if (!match) throw new Error(`no ${name} token rule`)
      rest = rest.replace(match[0].replace(/^[};/]/, ''), '')
      return [name, { body: declarations(match[1]!), index: match.index }]
    }),
  ) as Record<keyof typeof RULES, { body: Map<string, string>; index: number }>
  return { light: found.light.body, dark: found.dark.body, media: found.media.body, rest, at: found.light.index }
}

/** The base tokens that rules outside the token layer read, in the order of first use. */
export function tokensRead(layer: TokenLayer): string[] {
  const read = [...layer.rest.matchAll(/var\(--([a-z0-9-]+)/g)].map((m) => m[1]!)
  return [...new Set(read)].filter((name) => BASE_TOKENS.includes(name))
}
