// The X11 back-end against a real X server: each test starts its own Xvfb, makes windows,
// sets their properties and the root's _NET_ACTIVE_WINDOW itself (Xvfb has no window manager).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tracker_env.hpp"
#include "support/tracker_xvfb.hpp"
#include "tracker/tracker.hpp"
#include "tracker/x11.hpp"

using namespace brenzo::tracker;
using namespace brenzo::tracker_test;

namespace {

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_.display());
    client_ = std::make_unique<XClient>(xvfb_.display());
    ASSERT_TRUE(client_->ok());
  }

  // A window with the usual client properties, made the active one.
  xcb_window_t active_window(const std::string& title, const std::string& wm_class) {
    auto& x = *client_;
    const auto w = x.create_window();
    x.set_text(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), title);
    x.set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    const uint32_t pid = 4242;
    x.set(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    x.set_active(w);
    x.sync();
    return w;
  }

  PrivateXvfb xvfb_;
  std::unique_ptr<ScopedEnv> display_;
  std::unique_ptr<XClient> client_;
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

std::string nul_joined(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) s += std::string(p) + '\0';
  return s;
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST_F(X11Test, TitleAndClassOfTheActiveWindow) {
  (void)active_window("Other window", nul_joined({"other", "Other"}));
  (void)active_window("R\u00E9sum\u00E9 \u2014 Mozilla Firefox", nul_joined({"navigator", "Firefox"}));
  const auto w = x11_active_window();
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->title, "R\u00E9sum\u00E9 \u2014 Mozilla Firefox");
  EXPECT_EQ(w->app_name, "Firefox");
}

TEST_F(X11Test, WholeQueryAddsTheBrowserAddress) {
  (void)active_window("Rust \u00B7 docs.rs - Google Chrome", nul_joined({"google-chrome", "Google-chrome"}));
  const auto w = query_active_window();
  ASSERT_TRUE(w.has_value()) << w.error();
  const auto j = to_json(*w);
  EXPECT_EQ(j["app_name"], "Google-chrome");
  EXPECT_EQ(j["title"], "Rust \u00B7 docs.rs - Google Chrome");
  EXPECT_EQ(j["url"], "docs.rs");

  (void)active_window("docs.rs - Text Editor", nul_joined({"gedit", "Gedit"}));
  const auto editor = query_active_window();
  ASSERT_TRUE(editor.has_value());
  EXPECT_TRUE(to_json(*editor)["url"].is_null());
}

TEST_F(X11Test, TitleCutAt4096BytesAndBrokenCharacterReplaced) {
  const std::string cut_euro = std::string(4095, 'a') + "\u20AC";  // the euro sign's last two bytes fall off
  (void)active_window(cut_euro, nul_joined({"x", "X"}));
  auto w = x11_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, std::string(4095, 'a') + "\uFFFD");

  (void)active_window(std::string(5000, 'b'), nul_joined({"x", "X"}));
  w = x11_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, std::string(4096, 'b'));
}

TEST_F(X11Test, TitleBytesThatAreNotUtf8AreReplaced) {
  (void)active_window("caf\xE9 au lait", nul_joined({"x", "X"}));
  const auto w = x11_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, "caf\uFFFD au lait");
}

TEST_F(X11Test, EmptyNetWmNameHidesWmName) {
  const auto win = active_window("", nul_joined({"x", "X"}));
  client_->set_text(win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Legacy title");
  client_->sync();
  const auto w = x11_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, "");
}

TEST_F(X11Test, WmNameWhenTheServerDoesNotKnowNetWmName) {
  // Nobody on this fresh server has interned _NET_WM_NAME, so reading it fails.
  auto& x = *client_;
  const auto win = x.create_window();
  x.set_text(win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Legacy title");
  x.set_text(win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, nul_joined({"xterm", "XTerm"}));
  (void)x.atom("_NET_WM_PID");
  x.set_active(win);
  x.sync();
  const auto w = x11_active_window();
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->title, "Legacy title");
  EXPECT_EQ(w->app_name, "XTerm");
}

TEST_F(X11Test, WmClassVariants) {
  const struct {
    std::string value;
    const char* type;
    std::string app_name;
  } cases[] = {
      {std::string("name\0", 5), "STRING", "name"},
      {std::string("\0\0", 2), "STRING", ""},
      {nul_joined({"inst", "Cls", "extra"}), "STRING", "extra"},
      {nul_joined({"\xFF" "bad", "Class"}), "STRING", ""},       // not UTF-8 as a whole
      {nul_joined({"inst", "Cls"}), "UTF8_STRING", ""},          // not stored as STRING
      {"", "STRING", ""},
  };
  for (const auto& c : cases) {
    const auto win = active_window("t", c.value);
    client_->set_text(win, XCB_ATOM_WM_CLASS, client_->atom(c.type), c.value);
    client_->sync();
    const auto w = x11_active_window();
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->app_name, c.app_name) << c.type;
  }
}

TEST_F(X11Test, NoActiveWindowFails) {
  auto& x = *client_;
  // The atom is unknown to the server.
  EXPECT_FALSE(x11_active_window().has_value());
  // Known, but the root has no such property.
  (void)x.atom("_NET_ACTIVE_WINDOW");
  (void)x.atom("_NET_WM_PID");
  EXPECT_FALSE(x11_active_window().has_value());
  // Set to 0: no window has the focus.
  x.set_active(XCB_NONE);
  x.sync();
  EXPECT_FALSE(x11_active_window().has_value());
  // A window that went away.
  const auto win = active_window("gone", nul_joined({"x", "X"}));
  x.destroy(win);
  x.sync();
  const auto r = query_active_window();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to get active window");
}

TEST_F(X11Test, PropertiesOfUnexpectedFormatFail) {
  auto& x = *client_;
  const auto win = active_window("t", nul_joined({"x", "X"}));
  ASSERT_TRUE(x11_active_window().has_value());

  const uint16_t half[2] = {1, 2};
  x.set(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 16, half, 2);
  x.sync();
  EXPECT_FALSE(x11_active_window().has_value()) << "_NET_ACTIVE_WINDOW of format 16";
  x.set_active(win);

  x.set(win, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 8, "abcd", 4);
  x.sync();
  EXPECT_FALSE(x11_active_window().has_value()) << "_NET_WM_PID of format 8";
  const uint32_t pid = 1;
  x.set(win, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);

  const uint32_t wide[1] = {0x41414141};
  x.set(win, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 32, wide, 1);
  x.sync();
  EXPECT_FALSE(x11_active_window().has_value()) << "_NET_WM_NAME of format 32";
  x.set_text(win, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), "t");

  x.set(win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 16, half, 2);
  x.sync();
  EXPECT_FALSE(x11_active_window().has_value()) << "WM_CLASS of format 16";
  x.set_text(win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, nul_joined({"x", "X"}));
  x.sync();
  EXPECT_TRUE(x11_active_window().has_value());
}

TEST_F(X11Test, ServerThatWentAwayFailsWithTheOneError) {
  (void)active_window("t", nul_joined({"x", "X"}));
  ASSERT_TRUE(x11_active_window().has_value());
  client_.reset();
  xvfb_.kill();
  const auto r = query_active_window();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to get active window");
  {
    ScopedEnv none("DISPLAY", std::nullopt);
    EXPECT_FALSE(x11_active_window().has_value());
  }
}

TEST_F(X11Test, ConnectionsAreClosedOnEveryPath) {
  auto& x = *client_;
  const auto win = active_window("t", nul_joined({"x", "X"}));
  const int before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    x.set_active(i % 2 ? win : XCB_NONE);  // success and failure alternately
    x.sync();
    (void)x11_active_window();
  }
  {
    ScopedEnv bad("DISPLAY", ":" + std::to_string(65000));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(x11_active_window().has_value());
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(X11Test, GeometryOfAWindowOrTheError) {
  const auto win = active_window("t", nul_joined({"x", "X"}));
  const auto g = get_window_geometry(client_->get(), win);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->width, 300u);
  EXPECT_EQ(g->height, 200u);
  EXPECT_FALSE(get_window_geometry(client_->get(), 0x7fffff).has_value());
}
