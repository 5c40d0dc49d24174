#pragma once
// Helpers shared by the capture tests: a reproducible picture and a strict Base64 reader.
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace capture_test {

// Every pixel different from its neighbours, so a wrong sample position shows.
inline brenzo::capture::Image pattern(uint32_t w, uint32_t h) {
  auto img = brenzo::capture::Image::blank(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 13 + (x >> 8));
      p[2] = static_cast<uint8_t>((x ^ y) * 3);
      p[3] = static_cast<uint8_t>(x + y * 5);
    }
  }
  return img;
}

// RFC 4648 with padding; nothing else accepted (no line breaks, no missing padding).
inline std::optional<std::vector<uint8_t>> base64_decode(const std::string& s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) { v[k] = 0; ++pad; continue; }
      if (pad) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

// Reads the IHDR fields straight from the bytes, independent of any PNG library.
struct PngHeader {
  uint32_t width = 0, height = 0;
  uint8_t bit_depth = 0, colour_type = 0;
};
inline std::optional<PngHeader> png_header(const std::vector<uint8_t>& b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 33 || !std::equal(sig, sig + 8, b.begin())) return std::nullopt;
  if (std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t i) { return (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3]; };
  return PngHeader{be32(16), be32(20), b[24], b[25]};
}

}  // namespace capture_test
