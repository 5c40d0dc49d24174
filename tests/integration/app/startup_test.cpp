// The real agent binary: every start-up failure that can be provoked here ends with 101 and one
// line naming its step; an unusable cache folder no longer keeps the agent from starting; a
// window close with tracking off ends with 0; and the window comes up titled, sized and centred
// as configured.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_agent_child.hpp"

namespace {

using namespace std::chrono_literals;

// How a child is started: env entries that replace or ("NAME" alone) remove variables, resource
// limits set in the child before it runs, its binary and arguments, and signals it starts with
// ignored.
struct Launch {
  std::vector<std::string> env_changes;
  std::vector<std::pair<int, rlim_t>> limits;
  std::vector<std::string> argv = {BRENZO_AGENT_BINARY};
  std::vector<int> ignored = {};
};

// Starts the agent (or the probe) with a private home, so it has a data folder of its own.
agent_child::Child start_agent(const Launch& launch) {
  static int n = 0;
  const auto home = std::filesystem::temp_directory_path() /
                    ("brenzo-startup-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  auto c = agent_child::start(home, "agent", launch.argv, launch.env_changes, launch.limits, {}, launch.ignored);
  EXPECT_GT(c.pid, 0);
  return c;
}

using agent_child::close_as_window_manager;
using agent_child::KillOnExit;
using agent_child::slurp;
using agent_child::wait_exit;

// The agent's own window: other tests' agents may show windows of the same title on this display.
xcb_window_t find_window(xcb_connection_t* c, pid_t pid) { return agent_child::window_of(c, pid, 30s); }

// Each failure ends start-up with 101 and reports its own text behind the step where it arose.
TEST(Startup, EachFailureEndsWith101AndNamesItsStep) {
  struct Row {
    const char* what;
    Launch launch;
    std::vector<std::string> lines;  // each must appear, from its start, on a line of its own
  };
  const std::vector<Row> rows = {
      {"no display",
       {{"DISPLAY", "WAYLAND_DISPLAY"}, {}},
       {"[start-up] display: Failed to setup app: cannot open a display for the window"}},
      // A default thread stack of 2 GiB within 3 GiB of address space: the runtime's first thread
      // still fits, a second such thread (the desktop-theme watcher's) does not.
      {"a thread that cannot be created",
       {{}, {{RLIMIT_STACK, rlim_t{2} << 30}, {RLIMIT_AS, rlim_t{3} << 30}}},
       {"[start-up] desktop-theme watcher: unable to create its thread: Resource temporarily unavailable"}},
      {"the context cannot be built",
       {{}, {}, {BRENZO_STARTUP_PROBE, "context"}},
       {"[start-up] context thread: the configuration could not be read",
        "[start-up] context thread: the generated application context failed during creation"}},
      {"the setup hook fails",
       {{}, {}, {BRENZO_STARTUP_PROBE, "setup"}},
       {"[start-up] setup hook: Failed to setup app: error encountered during setup hook: the tray icon could not be "
        "created"}},
  };
  for (const Row& row : rows) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space at start: it cannot run under a limit.
    if (!row.launch.limits.empty()) {
      std::fprintf(stderr, "skipped under AddressSanitizer: %s\n", row.what);
      continue;
    }
#endif
    auto child = start_agent(row.launch);
    const int status = wait_exit(child.pid, 60s);
    const std::string err = slurp(child.stderr_path);
    EXPECT_EQ(status, 101) << row.what << ":\n" << err;
    for (const auto& line : row.lines) {
      EXPECT_TRUE(err.rfind(line, 0) == 0 || err.find("\n" + line) != std::string::npos) << row.what << ":\n" << err;
    }
  }
}

TEST(Startup, WindowIsCentredAndClosingWithTrackingOffEndsWith0) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  auto child = start_agent(Launch{});
  KillOnExit guard{child.pid};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = find_window(c, child.pid);
  ASSERT_NE(w, XCB_NONE) << slurp(child.stderr_path);

  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  ASSERT_NE(geo, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  EXPECT_EQ(geo->width, 380);
  EXPECT_EQ(geo->height, 640);
  EXPECT_EQ(geo->x, (screen->width_in_pixels - 380) / 2);
  EXPECT_EQ(geo->y, (screen->height_in_pixels - 640) / 2);
  free(geo);

  // The minimum size reaches the window manager through WM_NORMAL_HINTS.
  auto* hints = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_ANY, 0, 18), nullptr);
  ASSERT_NE(hints, nullptr);
  ASSERT_GE(xcb_get_property_value_length(hints), 7 * 4);
  const uint32_t* h = static_cast<const uint32_t*>(xcb_get_property_value(hints));
  EXPECT_TRUE(h[0] & (1u << 4)) << "PMinSize set";
  EXPECT_EQ(h[5], 360u);
  EXPECT_EQ(h[6], 560u);
  free(hints);

  close_as_window_manager(c, w);
  EXPECT_EQ(wait_exit(child.pid, 30s), 0) << slurp(child.stderr_path);
  xcb_disconnect(c);
}

// An update's restart re-executes the agent once everything is written, unless a quit asked for
// by a signal came first, comes while the restart's way out is under way, or comes at the very
// instant of the re-execution: a desktop session that ends while a restart is pending must end the
// agent, not start it again. At the re-execution the signal either ends the process there (sent to
// the process, any other thread takes it) or stays pending and ends the next image as it starts
// (sent to the thread that re-executes), before that image gets anywhere. A restart whose
// re-execution fails ends the agent with a failure's status, not with the quit's 0.
TEST(Startup, AQuitBySignalWinsOverAnUpdatesRestart) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  struct Row {
    const char* mode;
    int status;       // as wait_exit gives it
    bool restarted;   // the probe ran a second time
  };
  const Row rows[] = {
      {"restart", 0, true},
      {"restart-then-term", 128 + SIGTERM, false},
      {"term-then-restart", 128 + SIGTERM, false},
      {"term-at-exec", 128 + SIGTERM, false},
      {"term-pending-at-exec", 128 + SIGTERM, false},
      // Nothing runs after it: the status says so.
      {"restart-fails", 1, false},
  };
  for (const Row& row : rows) {
    auto child = start_agent(Launch{{}, {}, {BRENZO_STARTUP_PROBE, row.mode}});
    KillOnExit guard{child.pid};
    const int status = wait_exit(child.pid, 60s);
    const std::string err = slurp(child.stderr_path);
    EXPECT_EQ(status, row.status) << row.mode << ":\n" << err;
    EXPECT_EQ(err.find("[probe] restarted") != std::string::npos, row.restarted) << row.mode << ":\n" << err;
  }
}

// Started by `nohup` (SIGHUP ignored) or as a script's background job (SIGINT ignored), the agent
// leaves that signal ignored: closing the terminal or the script's Ctrl+C does not end it. The
// signals it was not told to ignore still end it, by that signal.
TEST(Startup, ASignalIgnoredAtLaunchStaysIgnored) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  struct Row {
    const char* what;
    int ignored;
  };
  const Row rows[] = {{"started by nohup", SIGHUP}, {"started as a script's background job", SIGINT}};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  for (const Row& row : rows) {
    Launch launch;
    launch.ignored = {row.ignored};
    auto child = start_agent(launch);
    KillOnExit guard{child.pid};
    const xcb_window_t w = find_window(c, child.pid);
    ASSERT_NE(w, XCB_NONE) << row.what << ":\n" << slurp(child.stderr_path);
    ::kill(child.pid, row.ignored);
    // Long enough for the way out to have ended it (the page answers within a second here).
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(agent_child::still_running(child.pid)) << row.what << ":\n" << slurp(child.stderr_path);
    EXPECT_TRUE(agent_child::viewable(c, w)) << row.what << ": the window stays";
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, 30s), 128 + SIGTERM) << row.what << ":\n" << slurp(child.stderr_path);
  }
  xcb_disconnect(c);
}

// A cache folder that cannot be used (here a plain file stands where the folder should be) held
// only the tray icon's file: the icon now goes to the runtime folder and the agent starts.
TEST(Startup, AnUnusableCacheFolderDoesNotStopTheAgent) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  const auto spot = std::filesystem::temp_directory_path() / ("brenzo-startup-cache-" + std::to_string(getpid()));
  std::filesystem::create_directories(spot / "run");
  std::filesystem::permissions(spot / "run", std::filesystem::perms::owner_all);
  std::ofstream(spot / "cache") << "not a folder";
  auto child = start_agent(
      Launch{{"XDG_CACHE_HOME=" + (spot / "cache").string(), "XDG_RUNTIME_DIR=" + (spot / "run").string()}, {}});
  KillOnExit guard{child.pid};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = find_window(c, child.pid);
  EXPECT_NE(w, XCB_NONE) << slurp(child.stderr_path);
  // The window may show before the setup step has built the tray: wait for the icon (bounded).
  const auto icons = spot / "run" / "brenzotrak-agent" / "tray";
  auto has_icon = [&] { return std::filesystem::exists(icons) && !std::filesystem::is_empty(icons); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!has_icon() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(has_icon()) << slurp(child.stderr_path);
  if (w != XCB_NONE) close_as_window_manager(c, w);
  EXPECT_EQ(wait_exit(child.pid, 30s), 0) << slurp(child.stderr_path);
  xcb_disconnect(c);
  std::filesystem::remove_all(spot);
}

}  // namespace
