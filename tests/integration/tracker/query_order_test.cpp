// The order of the back-ends: KWin and Hyprland only in a Wayland session, X11 last and the
// only one whose failure is reported. Hyprland is a stand-in on the real socket path speaking
// the compositor's protocol; X11 is a private Xvfb; no KWin is reachable (its bus address
// points nowhere), so every query here passes KWin by.
#include <gtest/gtest.h>

#include <string>

#include "support/hyprland_peer.hpp"
#include "support/tracker_env.hpp"
#include "support/tracker_xvfb.hpp"
#include "tracker/hyprland.hpp"
#include "tracker/tracker.hpp"

using namespace brenzo::tracker;
using namespace brenzo::tracker_test;
using Mode = FakeHyprland::Mode;

namespace {

class QueryOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    ASSERT_TRUE(hyprland_.listening());
    ASSERT_TRUE(xvfb_.running());
    // The window lives as long as the connection that made it.
    client_ = std::make_unique<XClient>(xvfb_.display());
    auto& x = *client_;
    ASSERT_TRUE(x.ok());
    const auto w = x.create_window();
    x.set_text(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), "Terminal");
    x.set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("xterm\0XTerm\0", 12));
    const uint32_t pid = 7;
    x.set(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    x.set_active(w);
    x.sync();
  }

  std::string answered_title() {
    const auto w = query_active_window();
    return w ? w->title : "error: " + w.error();
  }

  TempDir runtime_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path()};
  ScopedEnv sig_{"HYPRLAND_INSTANCE_SIGNATURE", "v0.41_1718000000_test"};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_.path() + "/no-bus"};
  ScopedEnv kde_{"KDE_SESSION_VERSION", "5"};
  FakeHyprland hyprland_{runtime_.path(), "v0.41_1718000000_test"};
  PrivateXvfb xvfb_;
  ScopedEnv display_{"DISPLAY", xvfb_.display()};
  std::unique_ptr<XClient> client_;
};

}  // namespace

TEST_F(QueryOrderTest, HyprlandAnswersInAWaylandSession) {
  hyprland_.answer(Mode::Reply, FakeHyprland::client_json("firefox", "Pull requests \\u00b7 GitHub - Mozilla Firefox", 311));
  ScopedEnv wl("WAYLAND_DISPLAY", "");  // an empty name counts as set
  const auto w = query_active_window();
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->app_name, "firefox");
  EXPECT_EQ(w->title, "Pull requests \u00B7 GitHub - Mozilla Firefox");
  EXPECT_EQ(w->url, "github.com");
  EXPECT_EQ(hyprland_.requests(), std::vector<std::string>{"j/activewindow"});
}

TEST_F(QueryOrderTest, HyprlandAnswerNeedsNoX11) {
  hyprland_.answer(Mode::Reply, FakeHyprland::client_json("kitty", "shell", 12));
  xvfb_.kill();
  ScopedEnv wl("WAYLAND_DISPLAY", "wayland-1");
  EXPECT_EQ(answered_title(), "shell");
}

TEST_F(QueryOrderTest, NoWaylandSessionGoesStraightToX11) {
  hyprland_.answer(Mode::Reply, FakeHyprland::client_json("kitty", "shell", 12));
  {
    ScopedEnv wl("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(answered_title(), "Terminal");
  }
  {
    ScopedEnv wl("WAYLAND_DISPLAY", "wayland-\xFF");  // not UTF-8: as good as unset
    EXPECT_EQ(answered_title(), "Terminal");
  }
  EXPECT_TRUE(hyprland_.requests().empty());
}

TEST_F(QueryOrderTest, HyprlandWithoutAnAnswerFallsThroughToX11) {
  ScopedEnv wl("WAYLAND_DISPLAY", "wayland-1");
  const struct {
    Mode mode;
    std::string reply;
    const char* why;
  } cases[] = {
      {Mode::Reply, "{}", "no focused client"},
      {Mode::Reply, FakeHyprland::client_json("ghost", "ghost", -1), "negative pid"},
      {Mode::Reply, "unknown request", "garbage"},
      {Mode::Reply, R"({"class": "half", "tit)", "cut short"},
      {Mode::Reply, "", "empty reply"},
      {Mode::Close, "", "closed without a reply"},
      {Mode::Stall, "", "never answers"},
  };
  for (const auto& c : cases) {
    hyprland_.answer(c.mode, c.reply);
    EXPECT_EQ(answered_title(), "Terminal") << c.why;
  }
}

TEST_F(QueryOrderTest, NoInstanceMeansNoHyprland) {
  hyprland_.answer(Mode::Reply, FakeHyprland::client_json("kitty", "shell", 12));
  ScopedEnv wl("WAYLAND_DISPLAY", "wayland-1");
  {
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
    EXPECT_EQ(answered_title(), "Terminal");
  }
  {
    ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "another_instance");  // its directory does not exist
    EXPECT_EQ(answered_title(), "Terminal");
  }
  EXPECT_TRUE(hyprland_.requests().empty());
}

TEST_F(QueryOrderTest, OnlyX11FailureIsReported) {
  hyprland_.answer(Mode::Reply, "{}");
  xvfb_.kill();
  ScopedEnv wl("WAYLAND_DISPLAY", "wayland-1");
  EXPECT_EQ(answered_title(), "error: Failed to get active window");
}
