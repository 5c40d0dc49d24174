// The desktop theme watcher against a portal stand-in (python3-dbusmock) on a private session
// bus: the value at start, the SettingChanged signal, the older Read call, a look-alike signal
// from a client that is not the portal, and no portal at all.
#include "shell/desktop_theme.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

TEST(DesktopThemeTest, ALookAlikeSignalFromAnotherClientIsIgnored) {
  Portal portal(2, 2);
  ASSERT_TRUE(portal.up());
  Reports reports;
  DesktopThemeWatcher watcher([&](ColorScheme s) { reports.push(s); });
  ASSERT_EQ(reports.next(), ColorScheme::PreferLight);
  // Any client may emit a signal with the portal's path and interface; only the portal counts.
  ASSERT_EQ(run({"gdbus", "emit", "--session", "--object-path", kPath, "--signal",
                 "org.freedesktop.portal.Settings.SettingChanged", "org.freedesktop.appearance", "color-scheme",
                 "<uint32 1>"}),
            0);
  ASSERT_TRUE(portal.set(0));  // sent after the look-alike, so it arrives after it
  EXPECT_EQ(reports.next(), ColorScheme::NoPreference);
  EXPECT_EQ(reports.pending(), 0u);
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
