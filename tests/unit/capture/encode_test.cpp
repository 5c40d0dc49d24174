#include <gtest/gtest.h>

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

TEST(CapturePng, RefusesAnImageThatIsNotWhole) {
  EXPECT_FALSE(encode_png(Image{}));
  Image broken{4, 4, std::vector<uint8_t>(10)};
  EXPECT_FALSE(encode_png(broken));
  EXPECT_FALSE(decode_png(bytes("not a png at all")));
}

}  // namespace
