#include "capture/backends.hpp"

namespace brenzo::capture {

std::string base64_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = bytes.size();
  // One allocation of the final length; a screenshot's text is several megabytes.
  const std::size_t len = 4 * ((n + 2) / 3);
  std::string out;
  out.reserve(len);
  detail::prefault(out.data(), len);
  out.assign(len, '=');
  char* o = out.data();
  std::size_t i = 0;
  // Measured: splitting this loop over threads made it slower, not faster (it is bound by the
  // writes to the fresh text, which threads only contend for).
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace brenzo::capture
