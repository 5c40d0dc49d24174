// The queue while another process holds its file (a second agent on the same data directory,
// one stuck on a full disk): no call waits for the file, the limit holds over what is stored
// and what waits in memory, and records come out oldest first once the file is free again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "queue_test_util.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

// A second process in a write transaction on the file until release() or its end. (A process
// that took the whole file in exclusive locking mode would keep this one from opening it at all;
// that case is in sqlite_queue_test.cpp.)
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ::_exit(2);
      }
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      (void)!::read(release[0], &c, 1);  // until released, or the test process is gone
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char c;
    held_ = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }

  bool held() const { return held_; }

  void release() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Records numbered first..last (none when last < first).
std::vector<ActivityEvent> range(int first, int last) {
  std::vector<ActivityEvent> out;
  for (int i = first; i <= last; ++i) out.push_back(numbered(i));
  return out;
}

// Compares without printing 20000 records when they differ.
void expect_records(const std::vector<ActivityEvent>& got, int first, int last, const char* when) {
  const auto want = range(first, last);
  ASSERT_EQ(got.size(), want.size()) << when;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == want[i]) << when << ": record " << i << " is \"" << got[i].window_title
                                   << "\", expected \"" << want[i].window_title << "\"";
  }
}

struct Case {
  const char* name;
  int stored;                                // numbered 0.. pushed before the lock
  int pushed_while_locked;                   // the next numbers, pushed while the lock is held
  std::vector<size_t> answers;               // what those pushes answer
  bool drain_while_locked;
  std::pair<int, int> drained_while_locked;  // numbered first..last
  int pushed_after;                          // the next numbers, pushed once the lock is gone
  bool closed_after;                         // the queue is closed, and a new run drains
  std::pair<int, int> drained_after;         // numbered first..last
};

const Case kCases[] = {
    {"full queue, pushes while locked", 20000, 3, {20000, 20000, 20000}, false, {0, -1}, 0, false, {3, 20002}},
    {"full queue, pushes while locked, then the run ends", 20000, 3, {20000, 20000, 20000}, false, {0, -1}, 0, true,
     {3, 20002}},
    {"full queue, pushes while locked and after", 20000, 3, {20000, 20000, 20000}, false, {0, -1}, 2, true, {5, 20004}},
    {"one short of full, pushes while locked", 19999, 2, {20000, 20000}, false, {0, -1}, 0, false, {1, 20000}},
    {"stored and in memory, drained while locked", 2, 2, {3, 4}, true, {0, -1}, 0, false, {0, 3}},
    {"stored and in memory, drained while locked, pushed after", 2, 1, {3}, true, {0, -1}, 1, true, {0, 3}},
    {"nothing stored, drained while locked", 0, 2, {1, 2}, true, {0, 1}, 1, false, {2, 2}},
};

TEST(SqliteQueueLocked, LimitAndOrderHoldOverFileAndMemoryAndNoCallWaits) {
  using Clock = std::chrono::steady_clock;
  Clock::duration locked_time{};
  int locked_calls = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.str() + "/" + kQueueFileName;
    auto q = open_at(d);
    for (int i = 0; i < c.stored; ++i) q->push(numbered(i));
    int next = c.stored;
    {
      LockHolder other(path);
      ASSERT_TRUE(other.held()) << "the second process did not get the lock";
      testing::internal::CaptureStderr();
      const auto start = Clock::now();
      std::vector<size_t> answers;
      for (int i = 0; i < c.pushed_while_locked; ++i) answers.push_back(q->push(numbered(next++)));
      const size_t length = q->size();
      std::vector<ActivityEvent> drained;
      if (c.drain_while_locked) drained = q->drain();
      locked_time += Clock::now() - start;
      locked_calls += c.pushed_while_locked + 1 + c.drain_while_locked;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(answers, c.answers);
      EXPECT_EQ(length, c.answers.back());
      expect_records(drained, c.drained_while_locked.first, c.drained_while_locked.second, "drained while locked");
      EXPECT_EQ(err.rfind("[activity-queue] ", 0), 0u) << err;
    }
    for (int i = 0; i < c.pushed_after; ++i) q->push(numbered(next++));
    if (c.closed_after) {
      q.reset();
      q = open_at(d);
    }
    expect_records(q->drain(), c.drained_after.first, c.drained_after.second, "drained after");
    q.reset();
    EXPECT_EQ(open_at(d)->size(), 0u) << "records left behind in the file";
  }
  // Each call used to wait a second for the lock; now none waits at all. Generous, for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(locked_time).count(), 0.25 * locked_calls)
      << locked_calls << " calls while the file was locked took that long: they waited for the lock";
}

}  // namespace
}  // namespace brenzo::state
