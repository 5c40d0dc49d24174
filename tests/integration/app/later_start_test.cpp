// How a later start on a held data folder ends, with the real binary under the suite's X server.
// Its exit status tells the truth: 0 only when a window was shown (the running agent's, or its own
// once it took over), a failed start's status otherwise, always with one line. It waits for an
// agent on its way out, also while that agent's last writes run after its main loop has ended, and
// takes over; and when two starts wait for one ending agent, one takes over and the other is shown
// that one's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "instance_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent_child;
using namespace instance_helpers;

// Something of our own user holds the folder's lock and answers its socket as it likes.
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

// The ways a later start ends, with their statuses: a window shown is the only success. Against
// a fake holder each ends within its bound.
TEST(LaterStart, EndsWith0OnlyWhenAWindowWasShown) {
  struct Row {
    const char* what;
    std::optional<FakeHolder::Answer> fake;  // none: a real agent holds the folder
    const char* line;                        // what the later start's one line ends with
    int status;
    std::chrono::seconds bound;
  };
  using A = FakeHolder::Answer;
  const Row rows[] = {
      {"a running agent shows its window", std::nullopt, "its window was shown", 0, 20s},
      {"says it is ending, for ever", A::Ending, "it is ending and did not end within 15 s", 101, 25s},
      {"holds the lock and takes no connection", A::NotListening, "in time (connect: No such file or directory)", 101,
       25s},
      {"answers 256 KiB without a line end", A::Garbage, "in time (an answer longer than any the agent gives)", 101,
       10s},
      {"takes the connection and says nothing", A::Silent, "in time (no answer yet)", 101, 10s},
  };
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  for (const Row& row : rows) {
    const auto home = fresh_home();
    std::optional<FakeHolder> holder;
    std::optional<Child> agent;
    std::optional<KillOnExit> agent_guard;
    xcb_window_t w = XCB_NONE;
    if (row.fake) {
      holder.emplace(agent_folder(home), *row.fake);
    } else {
      agent = start(home, "first", {BRENZO_AGENT_BINARY});
      agent_guard.emplace(agent->pid);
      w = window_of(d.c, agent->pid, 30s);
      ASSERT_NE(w, XCB_NONE) << slurp(agent->stderr_path);
    }
    const auto started = std::chrono::steady_clock::now();
    auto later = start(home, "later", {BRENZO_AGENT_BINARY});
    KillOnExit guard{later.pid};
    EXPECT_EQ(wait_exit(later.pid, row.bound), row.status) << row.what << ":\n" << slurp(later.stderr_path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, row.bound) << row.what;
    expect_one_line(later, row.line, row.what);
    if (agent) expect_closes_with_0(d, w, *agent);
    remove_home(home);
  }
}

// The holder says it is ending and lets the lock go 3 s later: the later start takes the folder.
TEST(LaterStart, TakesTheFolderOnceAnEndingHolderLetsGo) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  FakeHolder holder(agent_folder(home), FakeHolder::Answer::Ending);
  auto later = start(home, "later", {BRENZO_AGENT_BINARY});
  KillOnExit guard{later.pid};
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(still_running(later.pid)) << "waiting for the holder";
  holder.release();
  const xcb_window_t w = took_over(d, later);
  ASSERT_NE(w, XCB_NONE);
  expect_closes_with_0(d, w, later);
  remove_home(home);
}

// The running agent is on its way out (its page is stopped, so it waits the page's full bound)
// when a later start comes: the dying agent shows no window and says it is ending, and the later
// start waits for it to end, then runs as the one agent. The page that never answered goes with
// the agent that waited for it.
TEST(LaterStart, DuringTheWayOutItWaitsAndTakesOver) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto first = start(home, "first", {BRENZO_AGENT_BINARY});
  KillOnExit guard_first{first.pid};
  const xcb_window_t w = window_of(d.c, first.pid, 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(first.stderr_path);
  const std::vector<pid_t> pages = stop_page(first.pid);
  ASSERT_FALSE(pages.empty()) << "the agent's web process";

  close_as_window_manager(d.c, w);
  ASSERT_TRUE(becomes_viewable(d.c, w, false, 5s)) << "the window goes at once";
  std::this_thread::sleep_for(500ms);
  // Asked to show itself now, the dying agent says it is ending and stays hidden.
  const auto socket_path = agent_folder(home) / "agent.sock";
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

  const xcb_window_t w2 = took_over(d, later);
  ASSERT_NE(w2, XCB_NONE);
  expect_a_later_start_shows(d, w2, home, later.pid, {BRENZO_AGENT_BINARY}, {}, "after the take-over");
  expect_closes_with_0(d, w2, later);
  remove_home(home);
}

// The running agent's main loop has ended and its last writes take a while (a call on the stores
// still under way holds their last save 4 s): the folder's socket no longer takes connections, so
// a later start that comes meanwhile waits for the lock instead of for an answer, and takes over.
TEST(LaterStart, DuringTheLastWritesItWaitsAndTakesOver) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto first = start(home, "first", {BRENZO_STARTUP_PROBE, "held-last-writes"});
  KillOnExit guard_first{first.pid};
  ASSERT_TRUE(file_says(first.stderr_path, "[probe] quitting with the last writes held", 60s))
      << slurp(first.stderr_path);
  // The page answers its part of the way out at once: a second on, the main loop has ended and the
  // stores' last save waits.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(still_running(first.pid)) << slurp(first.stderr_path);
  auto later = start(home, "later", {BRENZO_AGENT_BINARY});
  KillOnExit guard_later{later.pid};
  EXPECT_EQ(wait_exit(first.pid, 20s), 0) << slurp(first.stderr_path);
  const xcb_window_t w = took_over(d, later);
  ASSERT_NE(w, XCB_NONE);
  expect_closes_with_0(d, w, later);
  remove_home(home);
}

// Two starts come 0.3 s after a SIGTERM to an agent whose way out lasts its full bound (its page is
// stopped): one takes the folder once the agent has ended, the other keeps asking and is shown the
// new agent's window a moment later. Afterwards exactly one agent runs.
TEST(LaterStart, TwoStartsDuringOneWayOutEndAsOneAgent) {
  Display d;
  ASSERT_FALSE(xcb_connection_has_error(d.c)) << "runs under the suite's X server";
  const auto home = fresh_home();
  auto first = start(home, "first", {BRENZO_AGENT_BINARY});
  KillOnExit guard_first{first.pid};
  ASSERT_NE(window_of(d.c, first.pid, 30s), XCB_NONE) << slurp(first.stderr_path);
  ASSERT_FALSE(stop_page(first.pid).empty()) << "the agent's web process";
  ::kill(first.pid, SIGTERM);
  std::this_thread::sleep_for(300ms);
  Child starts[] = {start(home, "later-a", {BRENZO_AGENT_BINARY}), start(home, "later-b", {BRENZO_AGENT_BINARY})};
  KillOnExit guard_a{starts[0].pid}, guard_b{starts[1].pid};
  EXPECT_EQ(wait_exit(first.pid, 20s), 128 + SIGTERM) << slurp(first.stderr_path);
  const auto first_gone = std::chrono::steady_clock::now();

  // The one that ends is shown the other's window; the other runs.
  std::optional<size_t> ended;
  int status = -1;
  const auto deadline = first_gone + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < 2 && !ended; ++i) {
      int raw = 0;
      if (::waitpid(starts[i].pid, &raw, WNOHANG) == starts[i].pid) {
        ended = i;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << "neither start ended:\n" << slurp(starts[0].stderr_path) << slurp(starts[1].stderr_path);
  const Child& shown = starts[*ended];
  const Child& runs = starts[1 - *ended];
  EXPECT_EQ(status, 0) << slurp(shown.stderr_path);
  // Well before its own bound of 15 s from its start: a moment after the other took over.
  EXPECT_LT(std::chrono::steady_clock::now() - first_gone, 10s) << slurp(shown.stderr_path);
  expect_one_line(shown, "its window was shown", "the start that did not take over");
  const xcb_window_t w = took_over(d, runs);
  ASSERT_NE(w, XCB_NONE);
  expect_closes_with_0(d, w, runs);
  remove_home(home);
}

}  // namespace
