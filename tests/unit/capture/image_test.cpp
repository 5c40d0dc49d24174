#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "capture_test_util.hpp"

using brenzo::capture::Image;
using brenzo::capture::pixelate;
using brenzo::capture::resize_to_fit;
using capture_test::pattern;

namespace {

TEST(CapturePixelate, SizesOfEveryRow) {
  struct Case { uint32_t w, h, small_w, small_h, out_w, out_h; };
  const Case cases[] = {
      {1920, 1080, 240, 135, 1920, 1080}, {2560, 1440, 320, 180, 2560, 1440}, {1366, 768, 170, 96, 1360, 768},
      {1440, 900, 179, 112, 1438, 900},   {1600, 900, 199, 112, 1599, 900},   {1680, 1050, 210, 131, 1680, 1048},
      {5, 3, 1, 1, 3, 3},
  };
  for (const auto& c : cases) {
    Image src = Image::blank(c.w, c.h);
    Image small = resize_to_fit(src, std::max(c.w / 8, 1u), std::max(c.h / 8, 1u));
    EXPECT_EQ(small.width, c.small_w) << c.w << "x" << c.h;
    EXPECT_EQ(small.height, c.small_h) << c.w << "x" << c.h;
    Image out = pixelate(src);
    EXPECT_EQ(out.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.rgba.size(), std::size_t(out.width) * out.height * 4);
  }
}

TEST(CapturePixelate, FullHdBlocksCopyTheirCentrePixel) {
  Image src = pattern(1920, 1080);
  Image out = pixelate(src);
  ASSERT_EQ(out.width, 1920u);
  ASSERT_EQ(out.height, 1080u);
  for (uint32_t y = 0; y < 1080; ++y) {
    for (uint32_t x = 0; x < 1920; ++x) {
      const uint8_t* want = src.pixel(x / 8 * 8 + 4, y / 8 * 8 + 4);
      const uint8_t* got = out.pixel(x, y);
      ASSERT_TRUE(std::equal(want, want + 4, got)) << "pixel " << x << "," << y;
    }
  }
}

TEST(CapturePixelate, TinyImageBecomesOneColour) {
  Image src = pattern(5, 3);
  Image out = pixelate(src);
  ASSERT_EQ(out.width, 3u);
  ASSERT_EQ(out.height, 3u);
  // The 1x1 box samples the source's centre, (2, 1); alpha is carried like the colours.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_TRUE(std::equal(src.pixel(2, 1), src.pixel(2, 1) + 4, out.pixel(x, y)));
}

TEST(CaptureResize, SameSizeIsACopyAndSamplingIsClamped) {
  Image src = pattern(7, 5);
  Image same = resize_to_fit(src, 7, 5);
  EXPECT_EQ(same.rgba, src.rgba);

  // Down by exactly two: destination (x, y) samples (2x + 1, 2y + 1).
  Image src2 = pattern(8, 6);
  Image half = resize_to_fit(src2, 4, 3);
  ASSERT_EQ(half.width, 4u);
  ASSERT_EQ(half.height, 3u);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_TRUE(std::equal(half.pixel(x, y), half.pixel(x, y) + 4, src2.pixel(2 * x + 1, 2 * y + 1)));

  // Up: 1 x 1 fills any box of its aspect ratio, never overstepping the source.
  Image one = pattern(1, 1);
  Image big = resize_to_fit(one, 9, 4);
  ASSERT_EQ(big.width, 4u);
  ASSERT_EQ(big.height, 4u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_TRUE(std::equal(one.rgba.begin(), one.rgba.end(), big.rgba.begin() + i * 4));
}

TEST(CaptureResize, RoundsHalvesAwayFromZeroAndNeverToZero) {
  struct Case { uint32_t sw, sh, bw, bh, nw, nh; };
  const Case cases[] = {
      {3, 1, 1, 1, 1, 1},     // ratio 1/3: 0.333 rounds to 0 and is raised to 1
      {5, 2, 3, 3, 3, 1},     // ratio 0.6: 1.2 -> 1
      {5, 1, 1, 1, 1, 1},     // 0.2 -> 1
      {4, 6, 3, 100, 3, 5},   // ratio 0.75: 4.5 rounds up to 5
      {100, 3, 50, 50, 50, 2} // ratio 0.5: 1.5 rounds up to 2
  };
  for (const auto& c : cases) {
    Image out = resize_to_fit(Image::blank(c.sw, c.sh), c.bw, c.bh);
    EXPECT_EQ(out.width, c.nw) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
    EXPECT_EQ(out.height, c.nh) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
  }
}

}  // namespace
