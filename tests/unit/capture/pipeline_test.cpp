// The monitor choice and the whole pipeline, with a scripted screen in place of a display.
#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "capture_test_util.hpp"

using brenzo::capture::capture_primary_monitor;
using brenzo::capture::Image;
using brenzo::capture::Monitor;
using brenzo::capture::ScreenSource;
using brenzo::Result;

namespace {

// Monitors named by their index; each answers the primary query as scripted ("yes", "no",
// "fail") and its capture is a pattern of its own size, unless capture_error is set.
struct ScriptedScreen {
  explicit ScriptedScreen(std::vector<std::string> a = {}, std::vector<std::pair<uint32_t, uint32_t>> s = {})
      : answers(std::move(a)), sizes(std::move(s)) {}
  std::vector<std::string> answers;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::optional<std::string> list_error;
  std::optional<std::string> capture_error;
  std::vector<std::string> captured;
  int list_calls = 0;

  ScreenSource source() {
    return ScreenSource{
        [this]() -> Result<std::vector<Monitor>> {
          ++list_calls;
          if (list_error) return brenzo::fail(*list_error);
          std::vector<Monitor> out;
          for (std::size_t i = 0; i < answers.size(); ++i) {
            Monitor m;
            m.name = std::to_string(i);
            std::tie(m.width, m.height) = i < sizes.size() ? sizes[i] : std::pair<uint32_t, uint32_t>{4, 2};
            out.push_back(m);
          }
          return out;
        },
        [this](const Monitor& m) -> Result<bool> {
          const std::string& a = answers.at(std::stoul(m.name));
          if (a == "fail") return brenzo::fail("query failed");
          return a == "yes";
        },
        [this](const Monitor& m) -> Result<Image> {
          captured.push_back(m.name);
          if (capture_error) return brenzo::fail(*capture_error);
          return capture_test::pattern(m.width, m.height);
        }};
  }
};

TEST(CaptureChoice, PrimaryOrFirst) {
  struct Case { std::vector<std::string> answers; std::string chosen; };
  const Case cases[] = {
      {{"no", "yes"}, "1"},
      {{"yes", "yes"}, "0"},
      {{"fail", "yes", "no"}, "1"},
      {{"fail", "fail"}, "0"},
      {{"no", "no", "no"}, "0"},
      {{"yes"}, "0"},
  };
  for (const auto& c : cases) {
    ScriptedScreen screen(c.answers);
    auto src = screen.source();
    auto m = brenzo::capture::choose_primary(src);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, c.chosen);
  }
}

TEST(CaptureChoice, FailuresReachTheCallerAsText) {
  ScriptedScreen empty;
  auto r = capture_primary_monitor(false, empty.source());
  EXPECT_EQ(r.error(), "No display found");
  EXPECT_TRUE(empty.captured.empty());

  ScriptedScreen broken({"yes"});
  broken.list_error = "cannot connect to the X server at :99";
  EXPECT_EQ(capture_primary_monitor(true, broken.source()).error(), "cannot connect to the X server at :99");

  ScriptedScreen refusing({"no", "yes"});
  refusing.capture_error = "monitor refuses";
  EXPECT_EQ(capture_primary_monitor(false, refusing.source()).error(), "monitor refuses");
  EXPECT_EQ(refusing.captured, std::vector<std::string>{"1"});
}

TEST(CapturePipeline, AnswerIsBase64OfPngOfTheChosenMonitor) {
  struct Case { bool blur; uint32_t w, h, out_w, out_h; };
  for (const auto& c : {Case{false, 1366, 768, 1366, 768}, Case{true, 1366, 768, 1360, 768}, Case{true, 5, 3, 3, 3},
                        Case{false, 5, 3, 5, 3}}) {
    ScriptedScreen screen({"no", "yes"}, {{10, 10}, {c.w, c.h}});
    auto text = capture_primary_monitor(c.blur, screen.source());
    ASSERT_TRUE(text) << text.error();
    auto png = capture_test::base64_decode(*text);
    ASSERT_TRUE(png) << "not padded one-line Base64";
    EXPECT_EQ(text->size(), 4 * ((png->size() + 2) / 3));
    auto header = capture_test::png_header(*png);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.out_w);
    EXPECT_EQ(header->height, c.out_h);
    EXPECT_EQ(header->colour_type, 6);
    EXPECT_EQ(header->bit_depth, 8);

    auto decoded = brenzo::capture::decode_png(*png);
    ASSERT_TRUE(decoded);
    Image expected = capture_test::pattern(c.w, c.h);
    if (c.blur) expected = brenzo::capture::pixelate(expected);
    EXPECT_EQ(decoded->rgba, expected.rgba);
  }
}

TEST(CapturePipeline, EveryCallListsAnew) {
  ScriptedScreen screen({"yes"});
  auto src = screen.source();
  ASSERT_TRUE(capture_primary_monitor(false, src));
  ASSERT_TRUE(capture_primary_monitor(false, src));
  EXPECT_EQ(screen.list_calls, 2);
}

TEST(CaptureSession, WaylandRule) {
  struct Case { const char* type; const char* display; bool wayland; };
  const Case cases[] = {
      {"wayland", nullptr, true},      {"Wayland", nullptr, false},      {"x11", nullptr, false},
      {nullptr, "wayland-0", true},    {nullptr, "WAYLAND-1", true},     {"x11", "my-WayLand", true},
      {nullptr, "wl-0", false},        {nullptr, nullptr, false},        {"", "", false},
      {"wayland ", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brenzo::capture::is_wayland_session(c.type, c.display), c.wayland)
        << (c.type ? c.type : "(unset)") << " / " << (c.display ? c.display : "(unset)");
}

}  // namespace
