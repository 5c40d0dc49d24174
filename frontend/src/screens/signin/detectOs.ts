/** The operating system named by the web view's user agent text; used only when the device query fails. */
export function detectOs(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string {
  const text = userAgent.toLowerCase()
  if (text.includes('windows')) return 'windows'
  if (text.includes('mac os x') || text.includes('macintosh')) return 'macos'
  if (text.includes('linux')) return 'linux'
  return 'unknown'
}
