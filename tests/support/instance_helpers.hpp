#pragma once
// What the tests of one agent per data folder share: a fresh home, the X display, a later start
// that must show the running agent's window, the folder's socket, and stopping an agent's page so
// that its way out lasts its full bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app_agent_child.hpp"

namespace instance_helpers {

namespace fs = std::filesystem;
using namespace agent_child;

inline fs::path fresh_home() {
  static int n = 0;
  auto home = fs::temp_directory_path() / ("brenzo-single-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

// Removes a home once its agents have ended. Their web view's helper processes may still be
// writing their last files a moment after the agent is gone: tried again for a while, then left.
inline void remove_home(const fs::path& home) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (fs::remove_all(home, ec), ec && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
}

inline fs::path agent_folder(const fs::path& home) { return home / "data" / "com.brenzo.desktop-agent"; }

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Display {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~Display() { xcb_disconnect(c); }
};

// The one line of a later start that ended: it names the folder, and what became of it.
inline void expect_one_line(const Child& later, const std::string& ending, const std::string& what) {
  const auto lines = lines_of(slurp(later.stderr_path));
  ASSERT_EQ(lines.size(), 1u) << what << ":\n" << slurp(later.stderr_path);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("[start-up] another agent already runs on the data folder ", 0), 0u) << what << ": " << line;
  EXPECT_TRUE(line.size() >= ending.size() && line.compare(line.size() - ending.size(), std::string::npos, ending) == 0)
      << what << ": " << line;
}

// The window is taken off the screen as the tray's "hide" would, then a start on the same
// folder (its own arguments and environment) must show it again and end with 0 and one line.
inline void expect_a_later_start_shows(Display& d, xcb_window_t w, const fs::path& home, pid_t first,
                                       std::vector<std::string> argv, const std::vector<std::string>& env,
                                       const std::string& what, const fs::path& cwd = {}) {
  xcb_unmap_window(d.c, w);
  xcb_flush(d.c);
  ASSERT_TRUE(becomes_viewable(d.c, w, false, 5s)) << what;
  auto later = start(home, "later", std::move(argv), env, {}, cwd);
  KillOnExit guard{later.pid};
  EXPECT_EQ(wait_exit(later.pid, 20s), 0) << what;
  expect_one_line(later, "its window was shown", what);
  EXPECT_TRUE(still_running(first)) << what;
  EXPECT_TRUE(becomes_viewable(d.c, w, true, 10s)) << what;
}

// A later start that took the folder over: it runs and shows its window (answered; XCB_NONE when
// none came), and its line said so.
inline xcb_window_t took_over(Display& d, const Child& later) {
  const xcb_window_t w = window_of(d.c, later.pid, 30s);
  EXPECT_NE(w, XCB_NONE) << "nothing runs:\n" << slurp(later.stderr_path);
  EXPECT_TRUE(still_running(later.pid)) << slurp(later.stderr_path);
  EXPECT_NE(slurp(later.stderr_path).find("has ended; this one takes over"), std::string::npos)
      << slurp(later.stderr_path);
  return w;
}

// Closes the window with tracking off: an agent that still answers ends with 0.
inline void expect_closes_with_0(Display& d, xcb_window_t w, const Child& agent) {
  close_as_window_manager(d.c, w);
  EXPECT_EQ(wait_exit(agent.pid, 30s), 0) << slurp(agent.stderr_path);
}

// Connects to the folder's socket without waiting; -1 when it does not take the connection.
inline int connect_to(const fs::path& socket_path) {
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

// The CPU time the process has used, in clock ticks; -1 once it is gone.
inline long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// True once the process has used no CPU for `quiet`, within `limit`.
inline bool goes_quiet(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long last = cpu_ticks(pid);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const long now = cpu_ticks(pid);
    if (now < 0) return false;
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// Stops the agent's web processes, so that its page never answers and its way out lasts its full
// bound. Answers them (empty when there were none in time).
inline std::vector<pid_t> stop_page(pid_t agent) {
  std::vector<pid_t> pages;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((pages = children_named(agent, "WebKitWebProces")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // Stopped only once it has loaded the page and gone quiet: WebKit does not end a web process
  // that it still counts as starting.
  for (pid_t p : pages) EXPECT_TRUE(goes_quiet(p, 1s, 30s)) << "web process " << p;
  for (pid_t p : pages) ::kill(p, SIGSTOP);
  return pages;
}

// Waits (bounded) until `text` appears in the file.
inline bool file_says(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (slurp(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace instance_helpers
