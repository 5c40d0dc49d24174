// Capture from a real X server: a private Xvfb started by tests/support/private_xvfb.sh,
// at depth 24 or 16. The test paints the root window itself and compares every pixel.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "capture/backends.hpp"
#include "capture/capture.hpp"
#include "../../unit/capture/capture_test_util.hpp"

using brenzo::capture::Image;

namespace {

struct Rgb { uint8_t r, g, b; };

// Paints the whole root window with colour(x, y) through PutImage in the server's own format.
class Painter {
 public:
  // Looks up the bits per pixel of the root depth among the setup's pixmap formats and the red,
  // green and blue masks of the root visual; paint and pixel_value rely on both, and bpp_ stays 32
  // if no format matches.
  Painter() {
    conn_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn_)); f.rem; xcb_format_next(&f))
      if (f.data->depth == screen_->root_depth) bpp_ = f.data->bits_per_pixel;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == screen_->root_visual) {
          masks_[0] = v.data->red_mask;
          masks_[1] = v.data->green_mask;
          masks_[2] = v.data->blue_mask;
        }
  }
  ~Painter() { xcb_disconnect(conn_); }
  uint32_t width() const { return screen_->width_in_pixels; }
  uint32_t height() const { return screen_->height_in_pixels; }
  int depth() const { return screen_->root_depth; }

  // Deep screens take any colour; a 16-bit screen only full-off/full-on channels, which every
  // correct conversion maps back to 0 and 255.
  Rgb colour(uint32_t x, uint32_t y) const {
    // Channels wrap in uint8_t: for x=300, y=10 this gives r=2110 mod 256=62, g=130+1=131,
    // b=(300^10)*3 mod 256=114.
    if (depth() >= 24) return {uint8_t(x * 7 + y), uint8_t(y * 13 + (x >> 8)), uint8_t((x ^ y) * 3)};
    // At depth 16 the low three bits of k switch each channel fully on or off, so every pixel is
    // one of eight colours that any mask width reproduces exactly.
    uint32_t k = (x / 3) ^ (y / 2) ^ (x * y);
    return {uint8_t(k & 1 ? 255 : 0), uint8_t(k & 2 ? 255 : 0), uint8_t(k & 4 ? 255 : 0)};
  }

  void paint() {
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, screen_->root, 0, nullptr);
    // bytes is 4 for a 32-bpp format and 2 for a 16-bpp one; the root is painted in bands of 16
    // rows.
    const uint32_t bytes = bpp_ / 8, w = width(), rows = 16;
    std::vector<uint8_t> buf(std::size_t(w) * rows * bytes);
    for (uint32_t y0 = 0; y0 < height(); y0 += rows) {
      // The last band may be shorter: a 1080-row screen gives 67 full bands and one of 8 rows.
      uint32_t n = std::min(rows, height() - y0);
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t v = pixel_value(colour(x, y0 + y));
          // Stores v least significant byte first, for example 0xF800 at 16 bpp as 00 F8.
          for (uint32_t b = 0; b < bytes; ++b) buf[(std::size_t(y) * w + x) * bytes + b] = uint8_t(v >> (8 * b));
        }
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc, uint16_t(w), uint16_t(n), 0, int16_t(y0), 0,
                    screen_->root_depth, uint32_t(std::size_t(w) * n * bytes), buf.data());
    }
    xcb_free_gc(conn_, gc);
    // GetInputFocus needs a reply, so once it returns the server has handled every PutImage sent
    // before it; the reply itself is freed unused.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip: all drawn
  }

  // Builds the RGBA reference for a region starting at x0,y0 from the same colour function, so a
  // monitor at 960,0 is compared against screen columns 960 onwards.
  Image expected(int32_t x0, int32_t y0, uint32_t w, uint32_t h) const {
    Image img = Image::blank(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        Rgb c = colour(x0 + x, y0 + y);
        uint8_t* p = img.pixel(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
      }
    return img;
  }

 private:
  // Scales each 8-bit channel to its mask width and shifts it into place: a red mask of 0xF800
  // gives shift 11 and width 31, so 255 becomes 0xF800 and 0 stays 0; an 8-bit mask leaves the
  // channel unchanged.
  uint32_t pixel_value(Rgb c) const {
    const uint8_t ch[3] = {c.r, c.g, c.b};
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
      uint32_t m = masks_[i], shift = 0;
      while (!(m & 1)) m >>= 1, ++shift;
      v |= (uint32_t(ch[i]) * m / 255) << shift;
    }
    return v;
  }
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  uint8_t bpp_ = 32;
  uint32_t masks_[3] = {};
};

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Each test starts from a freshly painted root; TearDown deletes the xrandr monitors the tests may
// add, silencing errors for those a test did not create.
class CaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    painter_.paint();
  }
  void TearDown() override {
    for (const char* name : {"left", "right", "far"}) run(std::string("xrandr --delmonitor ") + name + " >/dev/null 2>&1");
  }
  // Decodes the pipeline's answer back to pixels.
  Image shot(bool blur) {
    auto text = brenzo::capture::capture_primary_monitor(blur);
    EXPECT_TRUE(text) << text.error();
    if (!text) return {};
    auto png = capture_test::base64_decode(*text);
    EXPECT_TRUE(png);
    if (!png) return {};
    auto header = capture_test::png_header(*png);
    EXPECT_TRUE(header && header->colour_type == 6 && header->bit_depth == 8);
    auto img = brenzo::capture::decode_png(*png);
    EXPECT_TRUE(img) << img.error();
    return img ? *img : Image{};
  }
  Painter painter_;
};

TEST_F(CaptureX11, WholeScreenComesBackPixelForPixel) {
  auto monitors = brenzo::capture::list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  // Xvfb with no added monitors lists a single one covering the whole screen.
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().width, painter_.width());
  EXPECT_EQ(monitors->front().height, painter_.height());

  auto img = brenzo::capture::capture_monitor(monitors->front());
  ASSERT_TRUE(img) << img.error();
  Image want = painter_.expected(0, 0, painter_.width(), painter_.height());
  ASSERT_EQ(img->width, want.width);
  ASSERT_EQ(img->height, want.height);
  EXPECT_TRUE(img->rgba == want.rgba) << "captured pixels differ from the painted ones (depth " << painter_.depth() << ")";

  // The same pixels when the server cannot share memory and they come through the socket in bands.
  auto socket_img = brenzo::capture::x11_capture_monitor(monitors->front(), false);
  ASSERT_TRUE(socket_img) << socket_img.error();
  EXPECT_TRUE(socket_img->rgba == want.rgba) << "GetImage path differs";

  // And through the whole pipeline, blur off: the screen's exact size and pixels.
  Image decoded = shot(false);
  EXPECT_TRUE(decoded.rgba == want.rgba);
}

TEST_F(CaptureX11, SecondMonitorMarkedPrimaryIsTheOneCaptured) {
  // xrandr geometry reads width/mm x height/mm + x + y; "none" attaches no output, and the leading
  // '*' on right marks it primary.
  ASSERT_TRUE(run("xrandr --setmonitor left 960/254x1080/286+0+0 none"));
  ASSERT_TRUE(run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none"));

  auto monitors = brenzo::capture::list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  int primaries = 0;
  for (const auto& m : *monitors) {
    auto p = brenzo::capture::monitor_is_primary(m);
    ASSERT_TRUE(p);
    if (*p) {
      ++primaries;
      EXPECT_EQ(m.name, "right");
      EXPECT_EQ(m.x, 960);
    }
  }
  EXPECT_EQ(primaries, 1);

  Image want = painter_.expected(960, 0, 960, 1080);
  Image got = shot(false);
  ASSERT_EQ(got.width, 960u);
  ASSERT_EQ(got.height, 1080u);
  EXPECT_TRUE(got.rgba == want.rgba) << "not the right half of the screen";

  Image blurred = shot(true);
  // The blurred capture must equal pixelate applied to the exact region, pixel for pixel.
  Image want_blurred = brenzo::capture::pixelate(want);
  ASSERT_EQ(blurred.width, 960u);
  ASSERT_EQ(blurred.height, 1080u);
  EXPECT_TRUE(blurred.rgba == want_blurred.rgba);
}

TEST_F(CaptureX11, WithoutPrimaryTheFirstMonitorIsCaptured) {
  // "left" takes over the screen's output, so the server lists only our two monitors.
  ASSERT_TRUE(run("xrandr --setmonitor left 960/254x1080/286+0+0 screen"));
  ASSERT_TRUE(run("xrandr --setmonitor right 960/254x1080/286+960+0 none"));
  auto monitors = brenzo::capture::list_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  for (const auto& m : *monitors) EXPECT_FALSE(m.primary) << m.name;

  Image got = shot(false);
  // The reference starts at the first monitor's x, so it matches only when that monitor is left at
  // 0.
  Image want = painter_.expected(monitors->front().x, 0, 960, 1080);
  EXPECT_EQ(monitors->front().name, "left");
  EXPECT_TRUE(got.rgba == want.rgba);
}

TEST_F(CaptureX11, MonitorReachingPastTheScreenIsAnErrorNotGarbage) {
  // The primary monitor spans x 1800 to 2000; the test expects an error rather than clipped or
  // undefined pixels.
  ASSERT_TRUE(run("xrandr --setmonitor '*far' 200/50x100/25+1800+0 none"));
  auto text = brenzo::capture::capture_primary_monitor(false);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "monitor far reaches beyond the X screen");
}

TEST(CaptureX11NoServer, UnreachableDisplayIsReportedAsText) {
  // DISPLAY is restored right after the call, so later tests still reach the private server.
  std::string saved = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4987", 1);
  auto text = brenzo::capture::capture_primary_monitor(false);
  ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "cannot connect to the X server at :4987");
}

}  // namespace
