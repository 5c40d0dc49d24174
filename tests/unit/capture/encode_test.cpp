#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "capture/capture.hpp"
#include "capture_test_util.hpp"

using brenzo::capture::base64_encode;
using brenzo::capture::decode_png;
using brenzo::capture::encode_png;
using brenzo::capture::Image;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(CaptureBase64, Rfc4648Vectors) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes(c.in)), c.out) << c.in;
  // The two characters outside letters and digits are "+" and "/".
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(CaptureBase64, LengthLawAndRoundTrip) {
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + n);
    std::string text = base64_encode(data);
    ASSERT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
    ASSERT_EQ(text.find('\n'), std::string::npos);
    if (n % 3 == 1) {
      EXPECT_TRUE(text.ends_with("==")) << n;
    } else if (n % 3 == 2) {
      EXPECT_TRUE(text.ends_with("=") && !text.ends_with("==")) << n;
    } else {
      EXPECT_EQ(text.find('='), std::string::npos) << n;
    }
    EXPECT_EQ(capture_test::base64_decode(text), data) << n;
  }
}

TEST(CapturePng, HeaderSaysRgba8AndPixelsSurvive) {
  struct Case { uint32_t w, h; };
  for (const auto& c : {Case{1, 1}, Case{3, 3}, Case{640, 7}, Case{1360, 768}}) {
    Image img = capture_test::pattern(c.w, c.h);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    auto header = capture_test::png_header(*png);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.w);
    EXPECT_EQ(header->height, c.h);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->colour_type, 6);  // truecolour with alpha
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->rgba, img.rgba) << c.w << "x" << c.h;
  }
}

// Rows equal to the one above are coded differently from the rest: pixelated pictures are made of
// them, and a picture whose first rows repeat starts with them.
TEST(CapturePng, RepeatedRowsSurvive) {
  Image stripes = capture_test::pattern(33, 6);
  for (uint32_t y = 1; y < 4; ++y) std::copy_n(stripes.pixel(0, 0), 33 * 4, stripes.pixel(0, y));
  for (const Image& img : {brenzo::capture::pixelate(capture_test::pattern(1360, 768)), stripes}) {
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->rgba, img.rgba) << img.width << "x" << img.height;
  }
}

// The file is read here without libpng: every chunk's CRC checked, the IDAT data joined and
// inflated by zlib as one stream, which checks its Adler-32; the result must be exactly one
// filter byte plus one row per line. Large pictures are compressed in strips on several threads,
// so the joins between strips and the combined checksum are what this guards.
TEST(CapturePng, ChunksAndCompressedStreamAreSound) {
  struct Case { uint32_t w, h; };
  for (const auto& c : {Case{1, 1}, Case{3000, 1}, Case{1001, 1047}, Case{1920, 1080}}) {
    auto png = encode_png(capture_test::pattern(c.w, c.h));
    ASSERT_TRUE(png) << png.error();
    const std::vector<uint8_t>& b = *png;
    ASSERT_GE(b.size(), 8u);
    auto be32 = [&](std::size_t at) {
      return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
    };
    std::vector<uint8_t> idat;
    std::string last_type;
    for (std::size_t at = 8; at < b.size();) {
      ASSERT_LE(at + 12, b.size()) << c.w << "x" << c.h;
      const uint32_t len = be32(at);
      ASSERT_LE(at + 12 + len, b.size());
      last_type.assign(reinterpret_cast<const char*>(&b[at + 4]), 4);
      EXPECT_EQ(crc32(0, &b[at + 4], len + 4), be32(at + 8 + len)) << last_type << " " << c.w << "x" << c.h;
      if (last_type == "IDAT") idat.insert(idat.end(), b.begin() + long(at) + 8, b.begin() + long(at) + 8 + len);
      at += 12 + len;
    }
    EXPECT_EQ(last_type, "IEND");
    const std::size_t want = std::size_t(c.h) * (std::size_t(c.w) * 4 + 1);
    std::vector<uint8_t> raw(want + 16);
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK) << c.w << "x" << c.h;
    EXPECT_EQ(raw_len, want) << c.w << "x" << c.h;
  }
}

TEST(CapturePng, RefusesAnImageThatIsNotWhole) {
  EXPECT_FALSE(encode_png(Image{}));
  Image broken{4, 4, brenzo::capture::PixelBuffer(10)};
  EXPECT_FALSE(encode_png(broken));
  EXPECT_FALSE(decode_png(bytes("not a png at all")));
}

}  // namespace
