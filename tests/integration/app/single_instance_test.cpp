// One agent per data folder, with the real binary under the suite's X server: a later start on
// the folder shows the running agent's window again and ends with 0 and one line (on the desktop,
// without a session bus or a display, through a folder path longer than a socket address holds,
// and with --automation); a start on another folder runs beside it; peers on the folder's socket
// that say nothing, too much or nonsense do not hold the running agent; an agent that was
// killed leaves nothing behind that stops the next one; a start while the running agent is on its
// way out waits for it and takes over; and a relative XDG_DATA_HOME does not make two folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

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
                                const std::string& what, const fs::path& cwd = {}) {
  xcb_unmap_window(d.c, w);
  xcb_flush(d.c);
  ASSERT_TRUE(becomes_viewable(d.c, w, false, 5s)) << what;
  auto later = start(home, "later", std::move(argv), env, {}, cwd);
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

// The CPU time the process has used, in clock ticks; -1 once it is gone.
long cpu_ticks(pid_t pid) {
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
bool goes_quiet(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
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

// The running agent is on its way out (its page is stopped, so it waits the page's full bound)
// when a later start comes: the dying agent shows no window and says it is ending, and the later
// start waits for it to end, then runs as the one agent. The page that never answered goes with
// the agent that waited for it.
TEST(SingleInstance, AStartDuringTheWayOutWaitsAndTakesOver) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto first = start(home, "first", {BRENZO_AGENT_BINARY});
  KillOnExit guard_first{first.pid};
  const xcb_window_t w = window_of(d.c, first.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(first.stderr_path);
  std::vector<pid_t> pages;
  const auto page_deadline = std::chrono::steady_clock::now() + 30s;
  while ((pages = children_named(first.pid, "WebKitWebProces")).empty() && std::chrono::steady_clock::now() < page_deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(pages.empty()) << "the agent's web process";
  // Stopped only once it has loaded the page and gone quiet: WebKit does not end a web process
  // that it still counts as starting.
  for (pid_t p : pages) EXPECT_TRUE(goes_quiet(p, 1s, 30s)) << "web process " << p;
  for (pid_t p : pages) ::kill(p, SIGSTOP);

  close_as_window_manager(d.c, w);
  ASSERT_TRUE(becomes_viewable(d.c, w, false, 5s)) << "the window goes at once";
  std::this_thread::sleep_for(500ms);
  // Asked to show itself now, the dying agent says it is ending and stays hidden.
  const auto socket_path = home / "data" / "com.brenzo.desktop-agent" / "agent.sock";
  const int peer = connect_to(socket_path);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "show\n", 5, MSG_NOSIGNAL), 5);
  std::string answer;
  for (int i = 0; i < 100 && answer.find('\n') == std::string::npos; ++i) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[16];
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(peer);
  EXPECT_EQ(answer, "ending\n");

  auto later = start(home, "later", {BRENZO_AGENT_BINARY});
  KillOnExit guard_later{later.pid};
  EXPECT_EQ(wait_exit(first.pid, 20s), 0) << slurp(first.stderr_path);
  EXPECT_FALSE(viewable(d.c, w)) << "the dying agent never showed its window again";
  std::this_thread::sleep_for(1s);
  for (pid_t p : pages) EXPECT_FALSE(process_alive(p)) << "web process " << p << " outlived its agent:\n" << slurp(first.stderr_path);

  const xcb_window_t w2 = window_of(d.c, later.pid, 30s);
  ASSERT_NE(w2, XCB_NONE) << slurp(later.stderr_path);
  EXPECT_TRUE(still_running(later.pid));
  EXPECT_NE(slurp(later.stderr_path).find("has ended; this one takes over"), std::string::npos) << slurp(later.stderr_path);
  expect_a_later_start_shows(d, w2, home, later.pid, {BRENZO_AGENT_BINARY}, {}, "after the take-over");
  expect_closes_with_0(d, w2, later);
  fs::remove_all(home);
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
  fs::remove_all(home);
}

// Something of our own user holds the folder's lock and answers its socket as it likes: a later
// start is bounded whatever it says or does not say, ends with status 0 and one line, and runs as
// the one agent only once the lock is free.
class FakeHolder {
 public:
  enum class Answer { Ending, Garbage, Silent, NotListening };

  FakeHolder(const fs::path& folder, Answer answer) : answer_(answer) {
    fs::create_directories(folder);
    lock_ = ::open((folder / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
    if (answer == Answer::NotListening) return;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (folder / "agent.sock").c_str(), sizeof addr.sun_path - 1);
    ::unlink(addr.sun_path);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHolder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : peers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    release();
  }
  void release() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (answer_ == Answer::Ending) {
        (void)::send(fd, "ending\n", 7, MSG_NOSIGNAL);
      } else if (answer_ == Answer::Garbage) {
        const std::string junk(256 * 1024, 'x');
        (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      peers_.push_back(fd);  // kept open: the start must not wait on them beyond its bound
    }
  }

  Answer answer_;
  int lock_ = -1;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> peers_;
};

TEST(SingleInstance, ALaterStartIsBoundedWhateverTheHolderOfTheFolderDoes) {
  struct Row {
    const char* what;
    FakeHolder::Answer answer;
    const char* line;  // what the later start's one line ends with
    std::chrono::seconds bound;
  };
  using A = FakeHolder::Answer;
  const Row rows[] = {
      {"says it is ending, for ever", A::Ending, "it is ending and did not end within 15 s", 25s},
      {"holds the lock and takes no connection", A::NotListening, "in time (connect: No such file or directory)", 25s},
      {"answers 256 KiB without a line end", A::Garbage, "in time (an answer longer than any the agent gives)", 10s},
      {"takes the connection and says nothing", A::Silent, "in time (no answer yet)", 10s},
  };
  for (const Row& row : rows) {
    const auto home = fresh_home();
    FakeHolder holder(home / "data" / "com.brenzo.desktop-agent", row.answer);
    const auto started = std::chrono::steady_clock::now();
    auto later = start(home, "later", {BRENZO_AGENT_BINARY});
    KillOnExit guard{later.pid};
    EXPECT_EQ(wait_exit(later.pid, row.bound), 0) << row.what << ":\n" << slurp(later.stderr_path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, row.bound) << row.what;
    const auto lines = lines_of(slurp(later.stderr_path));
    ASSERT_EQ(lines.size(), 1u) << row.what << ":\n" << slurp(later.stderr_path);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("[start-up] another agent already runs on the data folder ", 0), 0u) << line;
    EXPECT_TRUE(line.size() >= std::strlen(row.line) && line.compare(line.size() - std::strlen(row.line), std::string::npos, row.line) == 0)
        << row.what << ": " << line;
    fs::remove_all(home);
  }
}

// The holder says it is ending and lets the lock go 3 s later: the later start takes the folder.
TEST(SingleInstance, ALaterStartTakesTheFolderOnceAnEndingHolderLetsGo) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  FakeHolder holder(home / "data" / "com.brenzo.desktop-agent", FakeHolder::Answer::Ending);
  auto later = start(home, "later", {BRENZO_AGENT_BINARY});
  KillOnExit guard{later.pid};
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(still_running(later.pid)) << "waiting for the holder";
  holder.release();
  const xcb_window_t w = window_of(d.c, later.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(later.stderr_path);
  EXPECT_NE(slurp(later.stderr_path).find("has ended; this one takes over"), std::string::npos) << slurp(later.stderr_path);
  expect_closes_with_0(d, w, later);
  fs::remove_all(home);
}

}  // namespace
