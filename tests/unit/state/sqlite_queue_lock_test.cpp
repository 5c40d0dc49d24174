// The queue while another process holds its file (a second agent on the same data directory,
// one stuck on a full disk): no call waits for the file, the limit holds over what is stored
// and what waits in memory, and records come out oldest first once the file is free again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "queue_test_util.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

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

// An upload's outcome that comes while another process holds the file is kept, counted and
// written with the next write that works, before it and in the order asked; a drain or a take
// meanwhile fails and takes nothing. Nothing is lost and nothing doubled.
enum class Then { Push, Count, Drain, Take, Flush };

struct SettleCase {
  const char* name;
  BatchFate fate;
  int queued;  // records pushed after the take and before the lock
  Then then;   // the first call once the file is free
  bool page_gone = false;  // the batch goes back through return_unsettled, not a settle
};

const SettleCase kSettleCases[] = {
    {"delivered, then a push", BatchFate::Delivered, 1, Then::Push},
    {"delivered, then a count", BatchFate::Delivered, 1, Then::Count},
    {"delivered, then a drain", BatchFate::Delivered, 1, Then::Drain},
    {"delivered, then a take", BatchFate::Delivered, 1, Then::Take},
    {"delivered, then the run ends with a flush", BatchFate::Delivered, 1, Then::Flush},
    {"returned, then a push", BatchFate::Returned, 1, Then::Push},
    {"returned, then a count", BatchFate::Returned, 1, Then::Count},
    {"returned, then a drain", BatchFate::Returned, 1, Then::Drain},
    {"returned, then a take", BatchFate::Returned, 1, Then::Take},
    {"returned, then the run ends with a flush", BatchFate::Returned, 1, Then::Flush},
    {"returned into a full queue, then a drain", BatchFate::Returned, static_cast<int>(kQueueLimit), Then::Drain},
    {"returned into a full queue, then the run ends with a flush", BatchFate::Returned,
     static_cast<int>(kQueueLimit), Then::Flush},
    {"the page gone, then a push", BatchFate::Returned, 1, Then::Push, true},
    {"the page gone, then the run ends with a flush", BatchFate::Returned, 1, Then::Flush, true},
};

std::vector<ActivityEvent> newest(std::vector<ActivityEvent> v) {
  if (v.size() > kQueueLimit) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(kQueueLimit));
  return v;
}

TEST(SqliteQueueLocked, OutcomesThatComeWhileTheFileIsHeldAreWrittenLaterInOrder) {
  for (const auto& c : kSettleCases) {
    SCOPED_TRACE(c.name);
    const bool returned = c.fate == BatchFate::Returned;
    TempDir d;
    const std::string path = d.str() + "/" + kQueueFileName;
    auto q = open_at(d);
    for (int i = 0; i < 5; ++i) q->push(numbered(i));
    ASSERT_EQ(q->take_batch(1).value().size(), 5u);
    const int a = 5 + c.queued, b = a + 1, after = b + 1;  // pushed while held, and after
    for (int i = 5; i < a; ++i) q->push(numbered(i));

    // What the queue holds, oldest first, as the calls are made.
    std::vector<ActivityEvent> want = range(5, a);
    {
      LockHolder other(path);
      ASSERT_TRUE(other.held());
      testing::internal::CaptureStderr();
      EXPECT_EQ(q->push(numbered(a)), newest(want).size());
      if (returned) want = ranges({{5, a}, {0, 4}});
      if (c.page_gone) EXPECT_EQ(q->return_unsettled(), 5u);
      else EXPECT_EQ(q->settle(1, c.fate).value(), newest(want).size());
      want.push_back(numbered(b));
      want = newest(want);
      EXPECT_EQ(q->push(numbered(b)), want.size());
      EXPECT_EQ(q->size(), want.size());
      EXPECT_FALSE(q->drain()) << "a drain while the file is held handed records out";
      EXPECT_FALSE(q->take_batch(2)) << "a take while the file is held handed records out";
      EXPECT_EQ(q->size(), want.size()) << "the failed drain or take took records";
      (void)testing::internal::GetCapturedStderr();
    }
    switch (c.then) {
      case Then::Push:
        want.push_back(numbered(after));
        EXPECT_EQ(q->push(numbered(after)), want.size());
        break;
      case Then::Count:
        EXPECT_EQ(q->size(), want.size());
        break;
      case Then::Drain:
        expect_records(q->drain().value(), want, "drained once the file is free");
        want.clear();
        break;
      case Then::Take:
        expect_records(q->take_batch(2).value(), want, "taken once the file is free");
        EXPECT_EQ(q->settle(2, BatchFate::Delivered).value(), 0u);
        want.clear();
        break;
      case Then::Flush:
        EXPECT_TRUE(q->flush(std::chrono::milliseconds(1000)));
        break;
    }
    // The run ends here without the queue's destructor, as the agent's does. The next one finds
    // everything written: no batch still out to queue again, and the records in their order.
    (void)q.release();
    testing::internal::CaptureStderr();
    auto next = open_at(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_records(next->drain().value(), want, "drained by the next run");
  }
}

}  // namespace
}  // namespace brenzo::state
