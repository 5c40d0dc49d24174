// Pixelation and nearest-neighbour resizing: pure arithmetic on RGBA buffers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/capture.hpp"

namespace brenzo::capture {
namespace {

// For each destination column (or row), the source column it copies. The sampling position is
// computed in 32-bit floating point on purpose: the mosaic's block edges depend on it.
std::vector<uint32_t> sample_positions(uint32_t src_len, uint32_t dst_len) {
  std::vector<uint32_t> pos(dst_len);
  const float scale = static_cast<float>(src_len) / static_cast<float>(dst_len);
  for (uint32_t i = 0; i < dst_len; ++i) {
    float s = std::floor((static_cast<float>(i) + 0.5f) * scale);
    if (s < 0.0f) s = 0.0f;
    uint32_t v = s >= static_cast<float>(src_len) ? src_len - 1 : static_cast<uint32_t>(s);
    pos[i] = std::min(v, src_len - 1);
  }
  return pos;
}

}  // namespace

Image resize_to_fit(const Image& src, uint32_t box_width, uint32_t box_height) {
  if (box_width == src.width && box_height == src.height) return src;
  if (src.width == 0 || src.height == 0) return Image{};

  const double ratio = std::min(static_cast<double>(box_width) / src.width, static_cast<double>(box_height) / src.height);
  // std::round rounds halves away from zero.
  const auto nw = static_cast<uint32_t>(std::max(std::round(src.width * ratio), 1.0));
  const auto nh = static_cast<uint32_t>(std::max(std::round(src.height * ratio), 1.0));

  const auto xs = sample_positions(src.width, nw);
  const auto ys = sample_positions(src.height, nh);
  Image dst = Image::uninitialized(nw, nh);  // every row is written below
  for (uint32_t y = 0; y < nh; ++y) {
    const uint8_t* src_row = src.pixel(0, ys[y]);
    uint8_t* out = dst.pixel(0, y);
    // Rows that sample the same source row are identical: copy the previous one.
    if (y > 0 && ys[y] == ys[y - 1]) {
      std::memcpy(out, dst.pixel(0, y - 1), std::size_t(nw) * 4);
      continue;
    }
    for (uint32_t x = 0; x < nw; ++x) std::memcpy(out + std::size_t(x) * 4, src_row + std::size_t(xs[x]) * 4, 4);
  }
  return dst;
}

Image pixelate(const Image& src) {
  const uint32_t bw = std::max(src.width / BLUR_FACTOR, 1u);
  const uint32_t bh = std::max(src.height / BLUR_FACTOR, 1u);
  Image small = resize_to_fit(src, bw, bh);
  return resize_to_fit(small, src.width, src.height);
}

}  // namespace brenzo::capture
