// Capture on a wlroots compositor: a private headless sway started by
// tests/support/capture_with_sway.sh (outputs HEADLESS-1 1280x720 orange at 0,0 and
// HEADLESS-2 800x600 blue at 1280,0; Xwayland lists them as RandR monitors).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/capture.hpp"
#include "capture/wayland_services.hpp"
#include "../../unit/capture/capture_test_util.hpp"

using brenzo::capture::Image;
using brenzo::capture::Monitor;

namespace {

// Builds a Monitor with only a name and a position, which is all the screencopy backend is given
// here to choose a Wayland output, either by position or by name.
Monitor monitor_at(std::string name, int32_t x, int32_t y) {
  Monitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  return m;
}

// Steps through the buffer four bytes at a time as R,G,B,A and requires full alpha on every pixel;
// an empty image returns false, so a zero-sized capture never passes as a solid colour.
bool all_pixels(const Image& img, uint8_t r, uint8_t g, uint8_t b) {
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    if (img.rgba[i] != r || img.rgba[i + 1] != g || img.rgba[i + 2] != b || img.rgba[i + 3] != 255) return false;
  return !img.rgba.empty();
}

// grim, the reference screenshot tool of wlroots desktops, for the same output.
std::optional<Image> grim(const std::string& output) {
  // grim writes a PNG named after the output; the file is read whole, removed, and decoded with
  // the same decode_png the pipeline uses, so both sides are compared as RGBA bytes.
  std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/grim-" + output + ".png";
  std::string cmd = "grim -t png -o " + output + " " + path;
  // A nonzero exit status from grim gives nullopt, which the callers report as "grim failed".
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  auto img = brenzo::capture::decode_png(bytes);
  if (!img) return std::nullopt;
  return *img;
}

// Each set records the variable's earlier value, or its absence, before changing it; the
// destructor undoes the records newest first, so setting DISPLAY to a and then b restores a and
// then the original.
class SessionEnv {
 public:
  void set(const char* n, const char* v) {
    const char* old = std::getenv(n);
    saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
    // A null value unsets the variable rather than setting it.
    if (v) ::setenv(n, v, 1); else ::unsetenv(n);
  }
  ~SessionEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The name XWAYLAND1 matches no Wayland output, so only the position 1280,0 can select HEADLESS-2;
// the result must be its 800x600 blue and byte-for-byte what grim sees.
TEST(CaptureWlroots, OutputPickedByPositionComesBackLikeGrimSeesIt) {
  auto img = brenzo::capture::wlr_screencopy_capture(monitor_at("XWAYLAND1", 1280, 0));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 800u);
  EXPECT_EQ(img->height, 600u);
  EXPECT_TRUE(all_pixels(*img, 0x00, 0x40, 0xC0)) << "not the blue output";
  auto ref = grim("HEADLESS-2");
  ASSERT_TRUE(ref) << "grim failed";
  EXPECT_TRUE(ref->rgba == img->rgba);
}

TEST(CaptureWlroots, OutputPickedByName) {
  // 4000,4000 lies on no output, so the name alone has to pick HEADLESS-1, the 1280x720 orange
  // one.
  auto img = brenzo::capture::wlr_screencopy_capture(monitor_at("HEADLESS-1", 4000, 4000));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 1280u);
  EXPECT_TRUE(all_pixels(*img, 0xFF, 0x80, 0x00)) << "not the orange output";
}

TEST(CaptureWlroots, NoMatchingOutputIsAnError) {
  // Neither the name nor the position fits any output; the error text quotes the monitor's name.
  auto img = brenzo::capture::wlr_screencopy_capture(monitor_at("nowhere", 9000, 9000));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error(), "no Wayland output matches monitor nowhere");
}

// A picture with detail (so row order, stride and channel order all show), drawn by an X client
// through Xwayland in an unmanaged window over HEADLESS-1, then read back through screencopy.
TEST(CaptureWlroots, DrawnPictureComesBackExactly) {
  const char* xdisplay = std::getenv("CAPTURE_SWAY_X_DISPLAY");
  if (!xdisplay) GTEST_SKIP() << "Xwayland did not come up";
  xcb_connection_t* c = xcb_connect(xdisplay, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The buffer below packs each pixel into four bytes for a depth-24 ZPixmap, so any other root
  // depth stops the test here.
  ASSERT_EQ(screen->root_depth, 24);
  const uint16_t w = 1280, h = 720;
  xcb_window_t win = xcb_generate_id(c);
  // Override-redirect keeps the window unmanaged, so it sits at 0,0 with HEADLESS-1's exact size.
  uint32_t values[] = {1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  Image want = capture_test::pattern(w, h);
  // The captured output is opaque, so the expected pattern's alpha is forced to 255 before the
  // byte comparison.
  for (std::size_t i = 3; i < want.rgba.size(); i += 4) want.rgba[i] = 255;
  // 720 rows split into exactly 45 bands of 16, so no short last band is needed; each PutImage
  // carries 1280*16*4 = 81920 bytes.
  const uint16_t rows = 16;
  std::vector<uint8_t> buf(std::size_t(w) * rows * 4);
  for (uint16_t y0 = 0; y0 < h; y0 += rows) {
    for (uint16_t y = 0; y < rows; ++y)
      for (uint16_t x = 0; x < w; ++x) {
        const uint8_t* p = want.pixel(x, y0 + y);
        uint8_t* d = &buf[(std::size_t(y) * w + x) * 4];
        // Bytes go in as B,G,R,0 while the comparison reads R,G,B,A, so a channel swap anywhere in
        // the capture path shows as a mismatch.
        d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = 0;
      }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, rows, 0, int16_t(y0), 0, 24, uint32_t(buf.size()), buf.data());
  }
  xcb_flush(c);

  // The compositor shows the window on its next frame: poll (bounded) until it does.
  std::optional<Image> got;
  // At most 100 looks 50 ms apart, about five seconds; a failing capture stops the test at once
  // instead of being retried.
  for (int i = 0; i < 100; ++i) {
    // XWAYLAND0 names no Wayland output, so position 0,0 selects HEADLESS-1.
    auto img = brenzo::capture::wlr_screencopy_capture(monitor_at("XWAYLAND0", 0, 0));
    ASSERT_TRUE(img) << img.error();
    if (img->rgba == want.rgba) {
      got = *img;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(got) << "the drawn picture never came back exactly";
  // grim checks the drawn picture independently of the backend under test.
  auto ref = grim("HEADLESS-1");
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->rgba == want.rgba) << "grim disagrees";
  xcb_disconnect(c);
}

// With DISPLAY at Xwayland and the session type set to wayland, capture_primary_monitor returns
// base64 PNG text, decoded here to check the size.
TEST(CaptureWlroots, WholeCommandPathOnAWaylandSession) {
  const char* xdisplay = std::getenv("CAPTURE_SWAY_X_DISPLAY");
  if (!xdisplay) GTEST_SKIP() << "Xwayland did not come up";
  SessionEnv env;
  env.set("DISPLAY", xdisplay);
  env.set("XDG_SESSION_TYPE", "wayland");
  ASSERT_TRUE(brenzo::capture::is_wayland_session());

  // Xwayland marks no monitor primary: the first, HEADLESS-1, is captured.
  auto text = brenzo::capture::capture_primary_monitor(false);
  ASSERT_TRUE(text) << text.error();
  auto png = capture_test::base64_decode(*text);
  ASSERT_TRUE(png);
  auto img = brenzo::capture::decode_png(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1280u);
  EXPECT_EQ(img->height, 720u);
}

}  // namespace
