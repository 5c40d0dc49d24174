// Batches taken out for an upload: kept until their fate is known, on both queues, and for the
// durable queue across the end of the process, however it ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "queue_test_util.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

TEST(QueueBatches, EachFateOfATakenBatch) {
  const struct {
    BatchFate fate;
    size_t answer;
    std::vector<ActivityEvent> after;
  } cases[] = {
      {BatchFate::Delivered, 2, range(5, 6)},
      {BatchFate::Dropped, 2, range(5, 6)},
      // Back at the end, behind what was pushed while it was out.
      {BatchFate::Returned, 7, ranges({{5, 6}, {0, 4}})},
  };
  for (const auto& kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", fate " + std::to_string(static_cast<int>(c.fate)));
      Queue q(kind);
      push_range(*q.q, 0, 4);
      expect_records(q->take_batch(7).value(), 0, 4, "taken");
      EXPECT_EQ(q->size(), 0u);
      EXPECT_EQ(q->push(numbered(5)), 1u);
      EXPECT_EQ(q->push(numbered(6)), 2u);
      EXPECT_EQ(q->settle(7, c.fate).value(), c.answer);
      EXPECT_EQ(q->size(), c.answer);
      // The next run finds the queue as this one left it, and no batch still out.
      const auto err = captured_stderr_of([&] { q.reopen(); });
      EXPECT_EQ(err, "");
      EXPECT_EQ(q->size(), c.answer);
      expect_records(q->drain().value(), c.after, "drained after the settle");
    }
  }
}

TEST(QueueBatches, RecordsOutAreNeitherCountedNorTakenAgain) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Queue q(kind);
    push_range(*q.q, 0, 2);
    expect_records(q->take_batch(1).value(), 0, 2, "batch 1");
    EXPECT_EQ(q->size(), 0u);
    EXPECT_TRUE(q->drain().value().empty());
    EXPECT_EQ(q->push(numbered(3)), 1u);

    auto again = q->take_batch(1);
    ASSERT_FALSE(again) << "batch 1 taken twice";
    EXPECT_EQ(again.error(), "activity batch 1 is already out");
    EXPECT_EQ(q->size(), 1u) << "the failed take took records";

    expect_records(q->take_batch(2).value(), 3, 3, "batch 2");
    auto unknown = q->settle(9, BatchFate::Delivered);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "activity batch 9 is not out");

    EXPECT_EQ(q->settle(1, BatchFate::Returned).value(), 3u);
    for (auto fate : {BatchFate::Returned, BatchFate::Delivered}) {
      auto twice = q->settle(1, fate);
      ASSERT_FALSE(twice) << "batch 1 settled twice";
      EXPECT_EQ(twice.error(), "activity batch 1 is not out");
    }
    EXPECT_EQ(q->size(), 3u);
    expect_records(q->drain().value(), 0, 2, "batch 1 returned");
    // A drain without a batch takes the records out for good at once; batch 2 is still out.
    q->push(numbered(4));
    expect_records(q->drain().value(), 4, 4, "drained");
    q.reopen();
    if (kind.durable) expect_records(q->drain().value(), 3, 3, "batch 2, queued again by the new run");
    else EXPECT_EQ(q->settle(2, BatchFate::Delivered).value(), 0u);
    // A settled batch's number can be used again.
    EXPECT_TRUE(q->take_batch(1).value().empty());
  }
}

TEST(QueueBatches, ReturnedBatchMeetsTheLimit) {
  const int limit = static_cast<int>(kQueueLimit);
  const struct {
    const char* name;
    int taken;        // numbered 0.., taken as batch 1
    int pushed_after; // the next numbers, pushed while it is out
    std::vector<ActivityEvent> after;
  } cases[] = {
      {"a small batch back into a nearly full queue", 100, limit - 10, ranges({{190, limit + 89}, {0, 99}})},
      {"a full batch back behind three newer records", limit, 3, range(0, limit - 1)},
      {"a full batch back into an empty queue", limit, 0, range(0, limit - 1)},
  };
  for (const auto& kind : kKinds) {
    for (const auto& c : cases) {
      for (bool reopen : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + ": " + c.name + (reopen ? ", drained by the next run" : ""));
        Queue q(kind);
        push_range(*q.q, 0, c.taken - 1);
        ASSERT_EQ(q->take_batch(1).value().size(), static_cast<size_t>(c.taken));
        push_range(*q.q, c.taken, c.taken + c.pushed_after - 1);
        EXPECT_EQ(q->settle(1, BatchFate::Returned).value(), c.after.size());
        EXPECT_EQ(q->size(), c.after.size());
        if (reopen) q.reopen();
        EXPECT_EQ(q->size(), c.after.size());
        expect_records(q->drain().value(), c.after, "drained");
      }
    }
  }
}

TEST(QueueBatches, APageThatIsGoneReturnsEveryBatchOldestFirst) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Queue q(kind);
    push_range(*q.q, 0, 2);
    ASSERT_EQ(q->take_batch(1).value().size(), 3u);
    q->push(numbered(3));
    ASSERT_EQ(q->take_batch(2).value().size(), 1u);
    q->push(numbered(4));
    EXPECT_EQ(q->return_unsettled(), 4u);
    EXPECT_EQ(q->size(), 5u);
    EXPECT_FALSE(q->settle(1, BatchFate::Delivered)) << "a returned batch is no longer out";
    EXPECT_EQ(q->return_unsettled(), 0u);
    q.reopen();
    expect_records(q->drain().value(), ranges({{4, 4}, {0, 3}}), "drained");
  }
}

// More records out than a full queue: they all go back, and the limit keeps the newest of them.
TEST(QueueBatches, BatchesBeyondAFullQueueReturnedTogether) {
  const int limit = static_cast<int>(kQueueLimit);
  for (const auto& kind : kKinds) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (reopen ? ", drained by the next run" : ""));
      Queue q(kind);
      push_range(*q.q, 0, limit - 1);
      ASSERT_EQ(q->take_batch(1).value().size(), kQueueLimit);
      push_range(*q.q, limit, limit + 9);
      ASSERT_EQ(q->take_batch(2).value().size(), 10u);
      q->push(numbered(limit + 10));
      EXPECT_EQ(q->return_unsettled(), kQueueLimit + 10);
      EXPECT_EQ(q->size(), kQueueLimit);
      if (reopen) q.reopen();
      expect_records(q->drain().value(), range(10, limit + 9), "drained");
    }
  }
}

// The process ends while batches are out, without any settle: the next open queues their records
// again, in order, behind what was queued, and says so in one line.
TEST(SqliteQueueBatches, BatchesOutWhenTheProcessDiesAreQueuedAgain) {
  const int limit = static_cast<int>(kQueueLimit);
  const struct {
    const char* name;
    void (*run)(ActivityQueue& q);
    bool killed;  // SIGKILL; otherwise _exit without closing anything
    int returned;  // records queued again
    std::vector<ActivityEvent> after;
  } cases[] = {
      {"one batch out, the process exits",
       [](ActivityQueue& q) {
         push_range(q, 0, 4);
         (void)q.take_batch(1);
         q.push(numbered(5));
       },
       false, 5, ranges({{5, 5}, {0, 4}})},
      {"two batches out, killed",
       [](ActivityQueue& q) {
         push_range(q, 0, 2);
         (void)q.take_batch(1);
         push_range(q, 3, 4);
         (void)q.take_batch(2);
         q.push(numbered(5));
       },
       true, 5, ranges({{5, 5}, {0, 4}})},
      {"drained, one delivered, one returned, one out, killed",
       [](ActivityQueue& q) {
         push_range(q, 0, 1);
         (void)q.drain();
         push_range(q, 2, 3);
         (void)q.take_batch(1);
         (void)q.settle(1, BatchFate::Delivered);
         push_range(q, 4, 5);
         (void)q.take_batch(2);
         (void)q.settle(2, BatchFate::Returned);
         (void)q.take_batch(3);
         q.push(numbered(6));
       },
       true, 2, ranges({{6, 6}, {4, 5}})},
      {"a full batch out and records pushed since, killed",
       [](ActivityQueue& q) {
         push_range(q, 0, static_cast<int>(kQueueLimit) - 1);
         (void)q.take_batch(1);
         push_range(q, static_cast<int>(kQueueLimit), static_cast<int>(kQueueLimit) + 2);
       },
       true, limit, range(0, limit - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_TRUE(run_child(d, c.killed, [&](ActivityQueue& q) {
      c.run(q);
      return 0;
    })) << "the child did not get through";

    std::unique_ptr<ActivityQueue> q;
    const auto err = captured_stderr_of([&] { q = open_at(d); });
    EXPECT_EQ(err, "[activity-queue] " + std::to_string(c.returned) +
                       " records of an upload whose outcome never came back are queued again\n");
    EXPECT_EQ(q->size(), c.after.size());
    // Queued again once: a further run finds them queued and nothing out.
    q.reset();
    EXPECT_EQ(captured_stderr_of([&] { q = open_at(d); }), "");
    expect_records(q->drain().value(), c.after, "drained by the next run");
  }
}

// The file of a version that had no batches is used as it is, and gains them.
TEST(SqliteQueueBatches, AnOlderVersionsFileGainsBatches) {
  TempDir d;
  const std::string path = d.str() + "/" + kQueueFileName;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE activity_queue (id INTEGER PRIMARY KEY, event_type TEXT NOT NULL, app_name TEXT NOT NULL,"
        " window_title TEXT NOT NULL, url TEXT, duration_seconds INTEGER, timestamp TEXT NOT NULL, metadata TEXT);"
        "INSERT INTO activity_queue (event_type, app_name, window_title, duration_seconds, timestamp) VALUES"
        " ('app_usage', 'App 0', 'Window 0', 10, '2026-12-13T10:00:00Z#0'),"
        " ('app_usage', 'App 1', 'Window 1', 10, '2026-12-13T10:00:00Z#1');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto q = open_at(d);
  EXPECT_EQ(q->size(), 2u);
  expect_records(q->take_batch(1).value(), 0, 1, "taken from the older file");
  q->push(numbered(2));
  q.reset();  // the process ends with the batch out
  q = open_at(d);
  expect_records(q->drain().value(), ranges({{2, 2}, {0, 1}}), "drained");
}

}  // namespace
}  // namespace brenzo::state
