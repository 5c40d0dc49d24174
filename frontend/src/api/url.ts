// Server addresses as the user types them, turned into one canonical base.

const HAS_WEB_SCHEME = /^https?:\/\//i
// Any other "scheme://" prefix. Without this check "ftp://host" would get
// "https://" put in front and come out as a host named "ftp" with the real
// host in its path. A bare "host:port" has no "//" and is not caught here.
const HAS_OTHER_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i

function stripTrailingSlashes(text: string): string {
  let end = text.length
  while (end > 0 && text[end - 1] === '/') end -= 1
  return text.slice(0, end)
}

/**
 * The normalised base address of a server (scheme, host and path, no
 * trailing slash), or null when the text is no usable server address.
 * Parsing is the platform's own URL parser, so hosts come out lower-cased,
 * international names in their ASCII form and default ports dropped.
 */
export function normalizeServerUrl(input: string): string | null {
  let text = stripTrailingSlashes(input.trim())
  if (text === '') return null
  if (!HAS_WEB_SCHEME.test(text)) {
    if (HAS_OTHER_SCHEME.test(text)) return null
    text = `https://${text}`
  }
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return null
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null
  return `${url.protocol}//${url.host}${stripTrailingSlashes(url.pathname)}`
}

/** Base address with every trailing slash removed, for calls that need it. */
export function trimBase(base: string): string {
  return stripTrailingSlashes(base)
}
