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
#include <thread>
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
  int stored;                          // numbered 0.. pushed before the lock
  int pushed_while_locked;             // the next numbers, pushed while the lock is held
  std::vector<size_t> answers;         // what those pushes answer
  bool drain_while_locked;             // which fails, and takes nothing
  int pushed_after;                    // the next numbers, pushed once the lock is gone
  bool closed_after;                   // the queue is closed, and a new run drains
  std::pair<int, int> drained_after;   // numbered first..last
};

const Case kCases[] = {
    {"full queue, pushes while locked", 20000, 3, {20000, 20000, 20000}, false, 0, false, {3, 20002}},
    {"full queue, pushes while locked, then the run ends", 20000, 3, {20000, 20000, 20000}, false, 0, true,
     {3, 20002}},
    {"full queue, pushes while locked and after", 20000, 3, {20000, 20000, 20000}, false, 2, true, {5, 20004}},
    {"one short of full, pushes while locked", 19999, 2, {20000, 20000}, false, 0, false, {1, 20000}},
    {"stored and in memory, drained while locked", 2, 2, {3, 4}, true, 0, false, {0, 3}},
    {"stored and in memory, drained while locked, pushed after", 2, 1, {3}, true, 1, true, {0, 3}},
    // The file may hold records that this run does not know of: another process's, or its own
    // of an earlier run. So even with nothing stored as far as the run knows, the drain fails.
    {"nothing stored, drained while locked", 0, 2, {1, 2}, true, 1, false, {0, 2}},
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
      Result<std::vector<ActivityEvent>> drained = std::vector<ActivityEvent>{};
      if (c.drain_while_locked) drained = q->drain();
      locked_time += Clock::now() - start;
      locked_calls += c.pushed_while_locked + 1 + c.drain_while_locked;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(answers, c.answers);
      EXPECT_EQ(length, c.answers.back());
      if (c.drain_while_locked) {
        ASSERT_FALSE(drained) << "a drain that could not read the file answered " << drained->size() << " records";
        EXPECT_NE(drained.error().find("the activity queue could not be read"), std::string::npos) << drained.error();
        EXPECT_EQ(q->size(), c.answers.back()) << "the failed drain took records";
      }
      EXPECT_EQ(err.rfind("[activity-queue] ", 0), 0u) << err;
    }
    for (int i = 0; i < c.pushed_after; ++i) q->push(numbered(next++));
    if (c.closed_after) {
      q.reset();
      q = open_at(d);
    }
    expect_records(q->drain().value(), c.drained_after.first, c.drained_after.second, "drained after");
    q.reset();
    EXPECT_EQ(open_at(d)->size(), 0u) << "records left behind in the file";
  }
  // Each call used to wait a second for the lock; now none waits at all. Generous, for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(locked_time).count(), 0.25 * locked_calls)
      << locked_calls << " calls while the file was locked took that long: they waited for the lock";
}

// The agent ends with _exit and never destroys the queue: what waits in memory must reach the
// file through flush() at the end of the run, or through a later call once the file is free.
struct EndCase {
  const char* name;
  bool count_after_release;  // a pending_activity_count once the file is free again
  bool flush;                // the run's end writes what waits in memory
  int release_after_ms;      // when the other process lets go: < 0 before the run's end, else during the flush
  size_t survive;            // records the next run finds (of 5: 3 stored, 2 in memory)
};

const EndCase kEndCases[] = {
    {"released, then the run ends with a flush", false, true, -1, 5},
    {"released and counted, then the run ends at once", true, false, -1, 5},
    {"released while the flush waits for it", false, true, 300, 5},
    {"still held when the flush gives up", false, true, 5000, 3},
};

TEST(SqliteQueueLocked, RecordsKeptInMemoryReachTheFileBeforeTheRunEnds) {
  using Clock = std::chrono::steady_clock;
  for (const auto& c : kEndCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.str() + "/" + kQueueFileName;
    auto q = open_at(d);
    for (int i = 0; i < 3; ++i) q->push(numbered(i));
    testing::internal::CaptureStderr();
    {
      LockHolder other(path);
      ASSERT_TRUE(other.held());
      EXPECT_EQ(q->push(numbered(3)), 4u);
      EXPECT_EQ(q->push(numbered(4)), 5u);
      std::thread releaser;
      if (c.release_after_ms < 0) {
        other.release();
      } else {
        releaser = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after_ms));
          other.release();
        });
      }
      if (c.count_after_release) {
        EXPECT_EQ(q->size(), 5u);
      }
      if (c.flush) {
        const auto start = Clock::now();
        auto flushed = q->flush(std::chrono::milliseconds(1000));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the flush did not keep to its wait";
        EXPECT_EQ(flushed.has_value(), c.survive == 5) << (flushed ? "" : flushed.error());
      }
      if (releaser.joinable()) releaser.join();
    }
    (void)testing::internal::GetCapturedStderr();
    // The run ends here without the queue's destructor, as the agent's does.
    (void)q.release();
    EXPECT_EQ(open_at(d)->size(), c.survive);
  }
}

}  // namespace
}  // namespace brenzo::state
