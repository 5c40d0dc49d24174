import { describe, expect, it } from 'vitest'
import { normalizeServerUrl } from './url'

describe('normalizeServerUrl', () => {
  it.each([
    ['empty text', '', null],
    ['white space only', '   \t ', null],
    ['slashes only', '///', null],
    ['white space and slashes', '  //  ', null],
    ['a space inside the host', 'exa mple.com', null],
    ['a bare host with a trailing slash', 'Example.COM/', 'https://example.com'],
    ['surrounding white space', '  app.example.com  ', 'https://app.example.com'],
    ['the default port, slashes, query and fragment', 'https://example.com:443/base//?q=1#frag', 'https://example.com/base'],
    ['the http default port', 'http://example.com:80/', 'http://example.com'],
    ['a port that is not the default', 'http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['a path prefix', 'https://example.com/tenant/api/', 'https://example.com/tenant/api'],
    ['an upper-case scheme', 'HTTPS://Example.com', 'https://example.com'],
    ['a mixed-case http scheme', 'Http://example.com', 'http://example.com'],
    ['user name and password', 'https://user:pw@example.com/x', 'https://example.com/x'],
    ['an international host name', 'bücher.example', 'https://xn--bcher-kva.example'],
    ['another scheme', 'ftp://example.com', null],
    ['a file address', 'file:///etc/passwd', null],
    ['a host with a port and no scheme', 'localhost:8080/', 'https://localhost:8080'],
  ])('%s', (_label, input, expected) => {
    expect(normalizeServerUrl(input)).toBe(expected)
  })
})
