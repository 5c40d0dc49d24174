// The runtime's threads: every job starts at once, however many others are running, and
// threads with nothing to do leave again.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace rt = brenzo::runtime;
using namespace std::chrono_literals;

namespace {

// Counters that jobs change and the test waits on, shared so a job that outlives a failed
// test touches nothing that is gone.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  int saw_all = 0;
  std::set<pthread_t> threads;

  template <class Pred>
  bool wait(std::chrono::seconds limit, Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, pred);
  }
};

// Threads of the runtime that exist now, found by the name they give themselves.
int runtime_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "brenzo-task";
  }
  return n;
}

// Standard error goes to a file for the object's life, readable while jobs still write to it.
class StderrToFile {
 public:
  StderrToFile() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (file_ != nullptr) std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[256];
    for (off_t at = 0;;) {
      const auto n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Polls cond every 50 ms, at most `limit`.
template <class Cond>
bool eventually(std::chrono::seconds limit, Cond cond) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Runs one job and waits until its thread is idle: jobs started now find an idle thread, where
// handing work to the wrong place shows.
void leave_an_idle_thread() {
  auto board = std::make_shared<Board>();
  rt::spawn_blocking_detached([board] {
    std::lock_guard<std::mutex> l(board->mu);
    ++board->finished;
    board->cv.notify_all();
  });
  board->wait(20s, [&] { return board->finished == 1; });
  eventually(10s, [] { return rt::idle_threads() > 0; });
}

}  // namespace

TEST(Runtime, JobsStartedTogetherAllRunAtOnce) {
  // Each job waits until every job has started; jobs that ran one after another never get there.
  constexpr int kJobs = 16;
  leave_an_idle_thread();
  auto board = std::make_shared<Board>();
  for (int i = 0; i < kJobs; ++i) {
    rt::spawn_blocking_detached([board] {
      std::unique_lock<std::mutex> l(board->mu);
      ++board->started;
      board->cv.notify_all();
      if (board->cv.wait_for(l, 20s, [&] { return board->started == kJobs; })) ++board->saw_all;
      ++board->finished;
      board->cv.notify_all();
    });
  }
  ASSERT_TRUE(board->wait(60s, [&] { return board->finished == kJobs; })) << "jobs never finished";
  EXPECT_EQ(board->saw_all, kJobs) << "jobs waited for each other: only " << board->saw_all << " of " << kJobs
                                   << " ever saw all the others running";
}

TEST(Runtime, AJobThatThrowsEndsOnlyItself) {
  StderrToFile err;
  rt::spawn_blocking_detached([] { throw std::runtime_error("boom"); });
  // The job runs beside this thread: its line comes when it comes.
  EXPECT_TRUE(eventually(20s, [&] { return err.text() == "[runtime] task failed: boom\n"; })) << err.text();
  auto board = std::make_shared<Board>();
  rt::spawn_blocking_detached([board] {
    std::lock_guard<std::mutex> l(board->mu);
    ++board->finished;
    board->cv.notify_all();
  });
  EXPECT_TRUE(board->wait(20s, [&] { return board->finished == 1; })) << "no job ran after one that threw";
}

TEST(Runtime, RunBlockingTurnsAnEscapedExceptionIntoTheTasksFailure) {
  const auto failed = rt::run_blocking([]() -> int { throw std::runtime_error("keychain client broke"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "task panicked: keychain client broke");
  EXPECT_EQ(rt::run_blocking([] { return 7; }), 7);
}

// Slow by nature: it waits for idle threads to leave (kIdleThreadLinger each time).
TEST(Runtime, IdleThreadsAreReusedThenLeave) {
  const auto linger = std::chrono::duration_cast<std::chrono::seconds>(rt::kIdleThreadLinger) + 30s;
  ASSERT_TRUE(eventually(linger, [] { return runtime_threads() == 0; })) << "threads of earlier tests stayed";

  auto board = std::make_shared<Board>();
  auto job = [board] {
    std::lock_guard<std::mutex> l(board->mu);
    board->threads.insert(pthread_self());
    ++board->finished;
    board->cv.notify_all();
  };
  rt::spawn_blocking_detached(job);
  ASSERT_TRUE(board->wait(20s, [&] { return board->finished == 1; }));
  ASSERT_TRUE(eventually(20s, [] { return rt::idle_threads() == 1; }));
  // The idle thread takes the next job; no second thread starts.
  rt::spawn_blocking_detached(job);
  ASSERT_TRUE(board->wait(20s, [&] { return board->finished == 2; }));
  EXPECT_EQ(board->threads.size(), 1u) << "the second job did not reuse the idle thread";
  EXPECT_EQ(runtime_threads(), 1);

  // With nothing more to do, the thread leaves: an idle agent holds none.
  EXPECT_TRUE(eventually(linger, [] { return runtime_threads() == 0; })) << runtime_threads() << " threads stayed";
  EXPECT_EQ(rt::idle_threads(), 0u);
}
