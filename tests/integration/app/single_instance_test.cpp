// One agent per data folder, with the real binary under the suite's X server: a later start on
// the folder shows the running agent's window again and ends with 0 and one line (on the desktop,
// without a session bus or a display, through a folder path longer than a socket address holds,
// and with --automation); a start on another folder runs beside it; peers on the folder's socket
// that say nothing, too much or nonsense do not hold the running agent; an agent that was
// killed leaves nothing behind that stops the next one; and a relative XDG_DATA_HOME does not make
// two folders. (How a later start ends when the running agent is ending or misbehaves: see
// later_start_test.cpp.)
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>

#include "instance_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_child;
using namespace instance_helpers;

TEST(SingleInstance, ALaterStartOnTheFolderShowsTheRunningAgentAndEnds) {
  struct Row {
    const char* what;
    std::vector<std::string> first_env;
    std::vector<std::string> later_env;
    std::vector<std::string> later_args;
    std::string data_home;  // under the home instead of "data"
  };
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/brenzo-no-bus";
  const std::vector<Row> rows = {
      {"on the desktop", {}, {}, {}, ""},
      // The later start has neither a bus nor a display (and so no way to autolaunch a bus).
      {"without a session bus", {no_bus}, {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}, {}, ""},
      {"a folder path longer than a socket address holds", {}, {}, {}, "data-" + std::string(120, 'x')},
      {"a later start with --automation", {}, {}, {"--automation"}, ""},
  };
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  for (const Row& row : rows) {
    const auto home = fresh_home();
    std::vector<std::string> first_env = row.first_env, later_env = row.later_env;
    if (!row.data_home.empty()) {
      first_env.push_back("XDG_DATA_HOME=" + (home / row.data_home).string());
      later_env.push_back("XDG_DATA_HOME=" + (home / row.data_home).string());
    }
    auto first = start(home, "first", {BRENZO_AGENT_BINARY}, first_env);
    KillOnExit guard{first.pid};
    const xcb_window_t w = window_of(d.c, first.pid, 30s);
    ASSERT_NE(w, XCB_NONE) << row.what << ":\n" << slurp(first.stderr_path);
    std::vector<std::string> argv = {BRENZO_AGENT_BINARY};
    argv.insert(argv.end(), row.later_args.begin(), row.later_args.end());
    expect_a_later_start_shows(d, w, home, first.pid, argv, later_env, row.what);
    expect_closes_with_0(d, w, first);
    remove_home(home);
  }
}

TEST(SingleInstance, AStartOnAnotherFolderRunsBesideTheFirst) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home_a = fresh_home(), home_b = fresh_home();
  auto a = start(home_a, "a", {BRENZO_AGENT_BINARY});
  KillOnExit guard_a{a.pid};
  const xcb_window_t wa = window_of(d.c, a.pid, 30s);
  ASSERT_NE(wa, XCB_NONE) << slurp(a.stderr_path);
  auto b = start(home_b, "b", {BRENZO_AGENT_BINARY});
  KillOnExit guard_b{b.pid};
  const xcb_window_t wb = window_of(d.c, b.pid, 30s);
  EXPECT_NE(wb, XCB_NONE) << slurp(b.stderr_path);
  EXPECT_TRUE(still_running(a.pid));
  EXPECT_TRUE(still_running(b.pid));
  // Each folder has its own agent: a start on the first folder still goes to the first.
  expect_a_later_start_shows(d, wa, home_a, a.pid, {BRENZO_AGENT_BINARY}, {}, "the first folder again");
  EXPECT_TRUE(still_running(b.pid));
  expect_closes_with_0(d, wa, a);
  if (wb != XCB_NONE) expect_closes_with_0(d, wb, b);
  remove_home(home_a);
  remove_home(home_b);
}

// True once the agent has let go of the connection (end of stream or a reset), within the bound.
bool dropped_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

TEST(SingleInstance, PeersThatMisbehaveOnTheSocketDoNotHoldTheAgent) {
  struct Row {
    const char* what;
    std::string sends;
    int connections;
  };
  const std::vector<Row> rows = {
      {"connects and sends nothing", "", 1},
      {"sends a line far longer than a request", std::string(256 * 1024, 'x') + "\n", 1},
      {"sends garbage", std::string("\0\xff\x7fshow me\r\n", 11), 1},
      {"sends the request and never reads the answer", "show\n", 1},
      {"many connect at once and say nothing", "", 40},
  };
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto first = start(home, "first", {BRENZO_AGENT_BINARY});
  KillOnExit guard{first.pid};
  const xcb_window_t w = window_of(d.c, first.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(first.stderr_path);
  const auto socket_path = home / "data" / "com.brenzo.desktop-agent" / "agent.sock";
  for (const Row& row : rows) {
    std::vector<int> peers;
    for (int i = 0; i < row.connections; ++i) {
      const int fd = connect_to(socket_path);
      if (fd < 0) continue;  // a full backlog refuses some of a crowd
      // As much as the socket takes without waiting: the agent never reads a long line to its end.
      if (!row.sends.empty()) (void)::send(fd, row.sends.data(), row.sends.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      peers.push_back(fd);
    }
    ASSERT_FALSE(peers.empty()) << row.what << ": the socket took no connection";
    // While they hold their connections, the agent still shows its window for a later start.
    expect_a_later_start_shows(d, w, home, first.pid, {BRENZO_AGENT_BINARY}, {}, row.what);
    for (int fd : peers) {
      EXPECT_TRUE(dropped_within(fd, 5s)) << row.what;
      ::close(fd);
    }
  }
  expect_closes_with_0(d, w, first);
  remove_home(home);
}

TEST(SingleInstance, AKilledAgentLeavesNothingThatStopsTheNext) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto killed = start(home, "killed", {BRENZO_AGENT_BINARY});
  KillOnExit guard_killed{killed.pid};
  ASSERT_NE(window_of(d.c, killed.pid, 30s), XCB_NONE) << slurp(killed.stderr_path);
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(wait_exit(killed.pid, 10s), 128 + SIGKILL);

  auto next = start(home, "next", {BRENZO_AGENT_BINARY});
  KillOnExit guard_next{next.pid};
  const xcb_window_t w = window_of(d.c, next.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(next.stderr_path);
  EXPECT_EQ(slurp(next.stderr_path).find("another agent"), std::string::npos) << slurp(next.stderr_path);
  expect_a_later_start_shows(d, w, home, next.pid, {BRENZO_AGENT_BINARY}, {}, "after a killed agent");
  expect_closes_with_0(d, w, next);
  remove_home(home);
}

// XDG_DATA_HOME names no folder unless it is absolute: two starts from two working directories
// with the same relative value are one folder, under HOME, and so one agent.
TEST(SingleInstance, ARelativeXdgDataHomeFromTwoDirectoriesIsOneFolder) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  fs::create_directories(home / "one");
  fs::create_directories(home / "two");
  const std::vector<std::string> env = {"XDG_DATA_HOME=rel-data"};
  auto first = start(home, "first", {BRENZO_AGENT_BINARY}, env, {}, home / "one");
  KillOnExit guard{first.pid};
  const xcb_window_t w = window_of(d.c, first.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(first.stderr_path);
  expect_a_later_start_shows(d, w, home, first.pid, {BRENZO_AGENT_BINARY}, env, "from the second directory",
                             home / "two");
  const auto folder = home / ".local" / "share" / "com.brenzo.desktop-agent";
  for (const char* file : {"agent.lock", "activity-queue.sqlite3", "webview"}) {
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  }
  EXPECT_FALSE(fs::exists(home / "one" / "rel-data"));
  EXPECT_FALSE(fs::exists(home / "two" / "rel-data"));
  expect_closes_with_0(d, w, first);
  remove_home(home);
}

}  // namespace
