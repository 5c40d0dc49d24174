// The KWin back-end against a real headless KWin: run through tests/support/kwin_session.sh,
// which makes this program KWin's session (WAYLAND_DISPLAY and DISPLAY set, private bus).
#include <gtest/gtest.h>
#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/tracker_env.hpp"
#include "support/tracker_process.hpp"
#include "tracker/kwin.hpp"
#include "tracker/tracker.hpp"

using namespace brenzo::tracker;
using brenzo::tracker_test::ChildProcess;
using brenzo::tracker_test::ScopedEnv;
using namespace std::chrono_literals;

namespace {

class KWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TRACKER_KWIN_UNAVAILABLE")) GTEST_SKIP() << why;
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run me through kwin_session.sh";
  }

  // A GTK window put in front; backend is "wayland" or "x11".
  std::unique_ptr<ChildProcess> open_window(const std::string& backend, const std::string& cls,
                                            const std::string& title) {
    std::vector<std::string> env = {"GDK_BACKEND=" + backend};
    if (backend == "wayland") env.push_back("DISPLAY");  // no way back to X11
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{TRACKER_WINDOW_CLIENT, cls, title}, env);
    EXPECT_TRUE(child->wait_for_line("focused", 20s)) << backend << " window never got the focus";
    return child;
  }
};

// Script objects KWin 5.27 exports at /<id> while a script is loaded.
int loaded_script_objects() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!c) return -1;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  DBusMessage* m = dbus_message_new_method_call("org.kde.KWin", "/", DBUS_INTERFACE_INTROSPECTABLE, "Introspect");
  DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, 5000, &err);
  int count = -1;
  const char* xml = nullptr;
  if (r && dbus_message_get_args(r, &err, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID)) {
    count = 0;
    const std::string s(xml);
    for (auto at = s.find("<node name=\""); at != std::string::npos; at = s.find("<node name=\"", at + 1)) {
      const char first = s[at + 12];
      if (first >= '0' && first <= '9') ++count;
    }
  }
  if (r) dbus_message_unref(r);
  dbus_message_unref(m);
  dbus_error_free(&err);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return count;
}

}  // namespace

TEST_F(KWinTest, NoWindowMeansNoAnswer) {
  const auto r = kwin_query(true, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No active window");
  ScopedEnv v("KDE_SESSION_VERSION", "5");
  EXPECT_EQ(kwin_active_window(), std::nullopt);
}

TEST_F(KWinTest, NativeWaylandWindow) {
  auto window = open_window("wayland", "org.brenzotrak.native", "Native \u2014 caf\u00E9");
  const auto r = kwin_query(true, 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->title, "Native \u2014 caf\u00E9");
  EXPECT_EQ(r->class_name, "org.brenzotrak.native");
  EXPECT_GT(r->width, 0);
  EXPECT_GT(r->pid, 0u);

  ScopedEnv v("KDE_SESSION_VERSION", "5");
  const auto info = kwin_active_window();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->title, "Native \u2014 caf\u00E9");
  EXPECT_EQ(info->app_name, "org.brenzotrak.native");
}

TEST_F(KWinTest, XWaylandWindowAnswersTheWholeQuery) {
  auto window = open_window("x11", "firefox", "Docs \u00B7 docs.rs - Mozilla Firefox");
  ScopedEnv v("KDE_SESSION_VERSION", "5");
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  const auto w = query_active_window();
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->title, "Docs \u00B7 docs.rs - Mozilla Firefox");
  EXPECT_EQ(w->app_name, "firefox");
  EXPECT_EQ(w->url, "docs.rs");
}

TEST_F(KWinTest, NewerApiOnPlasma5FindsNoWindowAndFallsThrough) {
  auto window = open_window("wayland", "org.brenzotrak.native", "Native");
  // Plasma 6's script object and workspace.activeWindow do not exist on this KWin.
  const auto r = kwin_query(false, 5s);
  EXPECT_FALSE(r.has_value());
  ScopedEnv v("KDE_SESSION_VERSION", std::nullopt);
  EXPECT_EQ(kwin_active_window(), std::nullopt);
}

TEST_F(KWinTest, EveryQueryUnloadsItsScript) {
  auto window = open_window("wayland", "org.brenzotrak.native", "Native");
  const int before = loaded_script_objects();
  ASSERT_GE(before, 0);
  for (bool plasma5 : {true, false, true}) (void)kwin_query(plasma5, 5s);
  EXPECT_EQ(loaded_script_objects(), before);
}

TEST_F(KWinTest, ScriptFilesAreRemoved) {
  auto window = open_window("wayland", "org.brenzotrak.native", "Native");
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_NE(tmp, nullptr);
  (void)kwin_query(true, 5s);
  (void)kwin_query(false, 5s);
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("brenzotrak-kwin-")) ++left;
  }
  EXPECT_EQ(left, 0);
}
