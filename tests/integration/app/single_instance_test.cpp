// One agent per data folder, with the real binary under the suite's X server: a later start on
// the folder shows the running agent's window again and ends with 0 and one line (on the desktop,
// without a session bus or a display, through a folder path longer than a socket address holds,
// and with --automation); a start on another folder runs beside it; peers on the folder's socket
// that say nothing, too much or nonsense do not hold the running agent; and an agent that was
// killed leaves nothing behind that stops the next one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "app_agent_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_child;

fs::path fresh_home() {
  static int n = 0;
  auto home = fs::temp_directory_path() / ("brenzo-single-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Display {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~Display() { xcb_disconnect(c); }
};

// The window is taken off the screen as the tray's "hide" would, then a start on the same
// folder (its own arguments and environment) must show it again and end with 0 and one line.
void expect_a_later_start_shows(Display& d, xcb_window_t w, const fs::path& home, pid_t first,
                                std::vector<std::string> argv, const std::vector<std::string>& env,
                                const std::string& what) {
  xcb_unmap_window(d.c, w);
  xcb_flush(d.c);
  ASSERT_TRUE(becomes_viewable(d.c, w, false, 5s)) << what;
  auto later = start(home, "later", std::move(argv), env);
  KillOnExit guard{later.pid};
  EXPECT_EQ(wait_exit(later.pid, 20s), 0) << what;
  const auto lines = lines_of(slurp(later.stderr_path));
  ASSERT_EQ(lines.size(), 1u) << what << ":\n" << slurp(later.stderr_path);
  EXPECT_EQ(lines[0].rfind("[start-up] another agent already runs on the data folder ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("its window was shown"), std::string::npos) << lines[0];
  EXPECT_TRUE(still_running(first)) << what;
  EXPECT_TRUE(becomes_viewable(d.c, w, true, 10s)) << what;
}

// Closes the window with tracking off: an agent that still answers ends with 0.
void expect_closes_with_0(Display& d, xcb_window_t w, const Child& agent) {
  close_as_window_manager(d.c, w);
  EXPECT_EQ(wait_exit(agent.pid, 30s), 0) << slurp(agent.stderr_path);
}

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
    fs::remove_all(home);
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
  fs::remove_all(home_a);
  fs::remove_all(home_b);
}

// Connects to the folder's socket without waiting; -1 when it does not take the connection.
int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  fs::remove_all(home);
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
  fs::remove_all(home);
}

}  // namespace
