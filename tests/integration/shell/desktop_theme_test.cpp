// The desktop theme watcher against a portal stand-in (python3-dbusmock) on a private session
// bus: the value at start, the SettingChanged signal, the older Read call, look-alike signals
// from clients that are not the portal (broadcast or sent to the watcher directly), a new owner
// of the portal's name, and no portal at all.
#include "shell/desktop_theme.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus_ptr.hpp"

#ifndef FLOWS_PORTAL_TEMPLATE
#error "FLOWS_PORTAL_TEMPLATE must name the portal stand-in's dbusmock template"
#endif

namespace brenzo::shell {
namespace {

using namespace std::chrono_literals;

// What the watcher reported, in order, for the test thread to wait on (bounded).
class Reports {
 public:
  void push(ColorScheme s) {
    std::lock_guard l(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  std::optional<ColorScheme> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !seen_.empty(); })) return std::nullopt;
    auto s = seen_.front();
    seen_.pop_front();
    return s;
  }
  std::size_t pending() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ColorScheme> seen_;
};

int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";  // our own fixed arguments, no quotes inside
  return std::system((cmd + ">/dev/null 2>&1").c_str());
}

const char* kPortal = "org.freedesktop.portal.Desktop";
const char* kPath = "/org/freedesktop/portal/desktop";

bool portal_answers() {
  return run({"gdbus", "call", "--session", "--dest", kPortal, "--object-path", kPath, "--method",
              "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance", "color-scheme"}) == 0;
}

class Portal {
 public:
  Portal(int color_scheme, int version) {
    const std::string params =
        "{\"color-scheme\": " + std::to_string(color_scheme) + ", \"version\": " + std::to_string(version) + "}";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "--template", FLOWS_PORTAL_TEMPLATE, "-p",
            params.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !portal_answers(); ++i) usleep(100 * 1000);
  }
  ~Portal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return pid_ > 0 && portal_answers(); }
  bool set(int v) {
    return run({"gdbus", "call", "--session", "--dest", kPortal, "--object-path", kPath, "--method",
                "local.test.PortalControl.SetColorScheme", std::to_string(v)}) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(DesktopThemeTest, PortalValuesMapToSchemes) {
  const std::vector<std::pair<std::uint32_t, ColorScheme>> cases = {
      {0, ColorScheme::NoPreference}, {1, ColorScheme::PreferDark},   {2, ColorScheme::PreferLight},
      {3, ColorScheme::NoPreference}, {0xFFFFFFFFu, ColorScheme::NoPreference},
  };
  for (const auto& [value, scheme] : cases) EXPECT_EQ(color_scheme_from_portal(value), scheme) << value;
}

TEST(DesktopThemeTest, ReportsTheValueAtStartAndEveryChange) {
  Portal portal(1, 2);
  ASSERT_TRUE(portal.up());
  Reports reports;
  DesktopThemeWatcher watcher([&](ColorScheme s) { reports.push(s); });
  EXPECT_EQ(reports.next(), ColorScheme::PreferDark);
  for (auto [value, scheme] : {std::pair{2, ColorScheme::PreferLight}, std::pair{0, ColorScheme::NoPreference},
                               std::pair{1, ColorScheme::PreferDark}}) {
    ASSERT_TRUE(portal.set(value));
    EXPECT_EQ(reports.next(), scheme) << value;
  }
}

TEST(DesktopThemeTest, AnOlderPortalIsReadThroughRead) {
  Portal portal(2, 1);
  ASSERT_TRUE(portal.up());
  Reports reports;
  DesktopThemeWatcher watcher([&](ColorScheme s) { reports.push(s); });
  EXPECT_EQ(reports.next(), ColorScheme::PreferLight);
}

// An ordinary client of the test's bus, as any program of the user's could open.
class Client {
 public:
  Client() : c_(dbus_bus_get_private(DBUS_BUS_SESSION, nullptr)) {
    if (c_) dbus_connection_set_exit_on_disconnect(c_.get(), FALSE);
  }
  std::string name() const { return c_ ? dbus_bus_get_unique_name(c_.get()) : ""; }

  // The unique name of the watcher's connection: the one other connection of this process.
  std::string watcher() {
    char** names = nullptr;
    int n = 0;
    dbus::Message reply = call("ListNames", nullptr);
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &n,
                                         DBUS_TYPE_INVALID)) {
      return "";
    }
    std::string found;
    for (int i = 0; i < n; ++i) {
      if (names[i][0] != ':' || name() == names[i]) continue;
      dbus::Message pid = call("GetConnectionUnixProcessID", names[i]);
      dbus_uint32_t p = 0;
      if (pid && dbus_message_get_args(pid.get(), nullptr, DBUS_TYPE_UINT32, &p, DBUS_TYPE_INVALID) &&
          p == static_cast<dbus_uint32_t>(getpid())) {
        found = names[i];
      }
    }
    dbus_free_string_array(names);
    return found;
  }

  // Tells the watcher, as if the bus did, that this client now owns the portal's name.
  bool claim_portal(const std::string& to) {
    dbus::Message m(dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"));
    const std::string self = name();
    const char* args[3] = {kPortal, "", self.c_str()};
    return m && dbus_message_set_destination(m.get(), to.c_str()) &&
           dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &args[0], DBUS_TYPE_STRING, &args[1], DBUS_TYPE_STRING,
                                    &args[2], DBUS_TYPE_INVALID) &&
           send(m.get());
  }

  // A SettingChanged of the colour scheme, sent to the watcher only.
  bool setting_changed(const std::string& to, std::uint32_t value) {
    dbus::Message m(dbus_message_new_signal(kPath, "org.freedesktop.portal.Settings", "SettingChanged"));
    if (!m || !dbus_message_set_destination(m.get(), to.c_str())) return false;
    DBusMessageIter it;
    DBusMessageIter variant;
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    dbus_message_iter_init_append(m.get(), &it);
    return dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &ns) &&
           dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &key) &&
           dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &variant) &&
           dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value) &&
           dbus_message_iter_close_container(&it, &variant) && send(m.get());
  }

 private:
  dbus::Message call(const char* method, const char* arg) {
    dbus::Message m(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
    if (!m || !c_ || (arg && !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID))) return {};
    return dbus::Message(dbus_connection_send_with_reply_and_block(c_.get(), m.get(), 5000, nullptr));
  }
  bool send(DBusMessage* m) {
    if (!dbus_connection_send(c_.get(), m, nullptr)) return false;
    dbus_connection_flush(c_.get());
    return true;
  }
  dbus::Connection c_;
};

TEST(DesktopThemeTest, LookAlikeSignalsFromOtherClientsAreIgnored) {
  Portal portal(2, 2);
  ASSERT_TRUE(portal.up());
  Reports reports;
  DesktopThemeWatcher watcher([&](ColorScheme s) { reports.push(s); });
  ASSERT_EQ(reports.next(), ColorScheme::PreferLight);
  Client client;
  const std::string to = client.watcher();
  ASSERT_FALSE(to.empty()) << "the watcher's connection is on the bus";

  // Any client may send a signal with the portal's path and interface: to everyone, straight to
  // the watcher (where no match rule filters it), or after a forged owner change of its own.
  const std::vector<std::pair<const char*, std::function<bool()>>> look_alikes = {
      {"broadcast",
       [] {
         return run({"gdbus", "emit", "--session", "--object-path", kPath, "--signal",
                     "org.freedesktop.portal.Settings.SettingChanged", "org.freedesktop.appearance", "color-scheme",
                     "<uint32 1>"}) == 0;
       }},
      {"directed",
       [&] {
         return run({"dbus-send", "--session", "--type=signal", "--dest=" + to, kPath,
                     "org.freedesktop.portal.Settings.SettingChanged", "string:org.freedesktop.appearance",
                     "string:color-scheme", "variant:uint32:1"}) == 0;
       }},
      {"forged owner", [&] { return client.claim_portal(to) && client.setting_changed(to, 1); }},
  };
  int portal_value = 0;
  for (const auto& [what, send] : look_alikes) {
    ASSERT_TRUE(send()) << what;
    // The portal's own change is sent after the look-alike, so it arrives after it.
    portal_value = portal_value == 0 ? 2 : 0;
    ASSERT_TRUE(portal.set(portal_value)) << what;
    EXPECT_EQ(reports.next(), color_scheme_from_portal(portal_value)) << what;
    EXPECT_EQ(reports.pending(), 0u) << what;
  }
}

TEST(DesktopThemeTest, APortalThatTakesOverTheNameIsFollowed) {
  Reports reports;
  std::optional<DesktopThemeWatcher> watcher;
  {
    Portal first(2, 2);
    ASSERT_TRUE(first.up());
    watcher.emplace([&](ColorScheme s) { reports.push(s); });
    ASSERT_EQ(reports.next(), ColorScheme::PreferLight);
  }
  Portal second(2, 2);
  ASSERT_TRUE(second.up());
  ASSERT_TRUE(second.set(1));
  EXPECT_EQ(reports.next(), ColorScheme::PreferDark);
}

TEST(DesktopThemeTest, WithoutAPortalNothingIsReportedAndStoppingIsPrompt) {
  ASSERT_FALSE(portal_answers());
  Reports reports;
  {
    DesktopThemeWatcher watcher([&](ColorScheme s) { reports.push(s); });
    EXPECT_EQ(reports.next(500ms), std::nullopt);
  }  // the destructor joins the thread; a hang here is caught by the test's time limit
  EXPECT_EQ(reports.pending(), 0u);
}

}  // namespace
}  // namespace brenzo::shell
