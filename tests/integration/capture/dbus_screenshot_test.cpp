// The D-Bus screenshot services, on a private session bus (tests/support/capture_with_session_bus.sh).
// GNOME Shell and the desktop portal cannot run headless here, so python3-dbusmock plays them,
// speaking their real interfaces (tests/support/capture_dbusmock_*.py).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/backends.hpp"
#include "capture/wayland_services.hpp"
#include "../../unit/capture/capture_test_util.hpp"

extern char** environ;
namespace fs = std::filesystem;
using brenzo::capture::Image;
using brenzo::capture::Monitor;

namespace {

const fs::path kSupport = fs::path(__FILE__).parent_path() / ".." / ".." / "support";

bool name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

// One dbusmock service for the life of the object; started and gone within bounded waits.
class FakeService {
 public:
  FakeService(const char* template_file, const char* bus_name, const std::string& params_json) : name_(bus_name) {
    std::string tmpl = (kSupport / template_file).string();
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", tmpl.c_str(), "-p",
                          params_json.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid_ > 0 && !name_has_owner(bus_name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FakeService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    for (int i = 0; i < 100 && name_has_owner(name_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool up() const { return pid_ > 0 && name_has_owner(name_); }

 private:
  const char* name_;
  pid_t pid_ = -1;
};

fs::path scratch() {
  auto d = fs::path(g_get_user_runtime_dir()) / ("capture-dbus-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

fs::path write_png(const Image& img, const std::string& name) {
  auto png = brenzo::capture::encode_png(img);
  EXPECT_TRUE(png);
  auto path = scratch() / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  return path;
}

Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  Monitor m;
  m.name = "XWAYLAND0";
  m.x = x, m.y = y, m.width = w, m.height = h;
  return m;
}

Image part(const Image& whole, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Image out = Image::blank(w, h);
  for (uint32_t y = 0; y < h; ++y)
    std::copy_n(whole.pixel(x0, y0 + y), std::size_t(w) * 4, out.pixel(0, y));
  return out;
}

// No brenzo-shot-* directory and no picture may be left behind.
bool nothing_left(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("brenzo-shot-", 0) == 0 || e.path().extension() == ".png") return false;
  return true;
}

TEST(CaptureGnomeShell, AreaPictureIsReadAndItsFileRemoved) {
  Image shot = capture_test::pattern(64, 48);
  auto fixture = write_png(shot, "gnome-fixture.png");
  FakeService shell("capture_dbusmock_gnome_shell.py", "org.gnome.Shell.Screenshot", "{\"png\": \"" + fixture.string() + "\"}");
  ASSERT_TRUE(shell.up());
  auto img = brenzo::capture::gnome_shell_capture(monitor(0, 0, 64, 48));
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(img->rgba == shot.rgba);
  fs::remove(fixture);
  EXPECT_TRUE(nothing_left(g_get_user_runtime_dir()));
  EXPECT_TRUE(nothing_left(scratch()));
}

TEST(CaptureGnomeShell, RefusalAndAbsenceAreTexts) {
  {
    FakeService shell("capture_dbusmock_gnome_shell.py", "org.gnome.Shell.Screenshot", "{\"refuse\": true}");
    ASSERT_TRUE(shell.up());
    auto img = brenzo::capture::gnome_shell_capture(monitor(0, 0, 64, 48));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "GNOME Shell could not take the screenshot");
  }
  auto img = brenzo::capture::gnome_shell_capture(monitor(0, 0, 64, 48));
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().find("org.gnome.Shell.Screenshot"), std::string::npos) << img.error();
  EXPECT_TRUE(nothing_left(g_get_user_runtime_dir()));
}

TEST(CapturePortal, MonitorIsCutFromTheDesktopAndTheSavedFileRemoved) {
  Image desktop = capture_test::pattern(100, 50);
  auto fixture = write_png(desktop, "portal-fixture.png");
  auto pictures = scratch() / "Pictures";
  fs::create_directories(pictures);
  FakeService portal("capture_dbusmock_portal.py", "org.freedesktop.portal.Desktop",
                     "{\"png\": \"" + fixture.string() + "\", \"dir\": \"" + pictures.string() + "\"}");
  ASSERT_TRUE(portal.up());

  auto img = brenzo::capture::portal_capture(monitor(40, 10, 30, 20));
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(img->rgba == part(desktop, 40, 10, 30, 20).rgba);
  EXPECT_TRUE(fs::is_empty(pictures)) << "the portal's file was left behind";

  // A monitor that is the whole picture is taken whole.
  auto whole = brenzo::capture::portal_capture(monitor(0, 0, 100, 50));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->rgba == desktop.rgba);

  auto outside = brenzo::capture::portal_capture(monitor(90, 0, 30, 20));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "monitor XWAYLAND0 is not inside the captured desktop");
  fs::remove_all(scratch());
}

TEST(CapturePortal, DenialIsAText) {
  auto fixture = write_png(capture_test::pattern(8, 8), "portal-fixture.png");
  FakeService portal("capture_dbusmock_portal.py", "org.freedesktop.portal.Desktop",
                     "{\"png\": \"" + fixture.string() + "\", \"dir\": \"" + scratch().string() + "\", \"response\": 1}");
  ASSERT_TRUE(portal.up());
  auto img = brenzo::capture::portal_capture(monitor(0, 0, 8, 8));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error(), "the screenshot was not allowed");
  fs::remove_all(scratch());
}

TEST(CaptureWaylandServices, FallsThroughToTheNextServiceAndJoinsEveryReason) {
  // No compositor to speak screencopy with.
  ::setenv("WAYLAND_DISPLAY", "brenzo-no-such-wayland-socket", 1);
  {
    auto img = brenzo::capture::wayland_capture_monitor(monitor(0, 0, 8, 8));
    ASSERT_FALSE(img);
    const std::string& t = img.error();
    EXPECT_EQ(t.rfind("cannot capture the screen of this Wayland session (wlroots screencopy: "
                      "cannot connect to the Wayland compositor; GNOME Shell: ", 0), 0u) << t;
    EXPECT_NE(t.find("; desktop portal: "), std::string::npos) << t;
  }
  Image desktop = capture_test::pattern(8, 8);
  auto fixture = write_png(desktop, "portal-fixture.png");
  FakeService portal("capture_dbusmock_portal.py", "org.freedesktop.portal.Desktop",
                     "{\"png\": \"" + fixture.string() + "\", \"dir\": \"" + scratch().string() + "\"}");
  ASSERT_TRUE(portal.up());
  auto img = brenzo::capture::wayland_capture_monitor(monitor(0, 0, 8, 8));
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(img->rgba == desktop.rgba);
  ::unsetenv("WAYLAND_DISPLAY");
  fs::remove_all(scratch());
}

}  // namespace
