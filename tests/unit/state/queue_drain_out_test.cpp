// The queue handed to another account: a drain that also drops every batch still out, on both
// queues, in one step that the file either takes whole or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue_test_util.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

// Records 0..2 out as batch 1, 3..4 out as batch 2, 5..6 queued.
void two_batches_out(ActivityQueue& q) {
  push_range(q, 0, 2);
  ASSERT_EQ(q.take_batch(1).value().size(), 3u);
  push_range(q, 3, 4);
  ASSERT_EQ(q.take_batch(2).value().size(), 2u);
  push_range(q, 5, 6);
}

void expect_not_out(ActivityQueue& q, uint32_t batch) {
  auto settled = q.settle(batch, BatchFate::Returned);
  ASSERT_FALSE(settled) << "batch " << batch << " is still out";
  EXPECT_EQ(settled.error(), "activity batch " + std::to_string(batch) + " is not out");
}

TEST(QueueDrainWithBatchesOut, TakesTheQueueAndDropsEveryBatchOut) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Queue q(kind);
    two_batches_out(*q.q);
    auto drained = q->drain_with_batches_out();
    ASSERT_TRUE(drained) << drained.error();
    expect_records(drained->records, 5, 6, "drained");
    EXPECT_EQ(drained->dropped_out, 5u);
    expect_not_out(*q.q, 1);
    expect_not_out(*q.q, 2);
    EXPECT_EQ(q->return_unsettled(), 0u);
    EXPECT_EQ(q->size(), 0u);
    if (kind.durable) {
      EXPECT_EQ(rows_out(q.file()), 0);
    }

    // The next run finds nothing to queue again, and the queue goes on as before.
    EXPECT_EQ(captured_stderr_of([&] { q.reopen(); }), "");
    EXPECT_EQ(q->size(), 0u);
    q->push(numbered(7));
    expect_records(q->take_batch(1).value(), 7, 7, "a number of a dropped batch, taken again");
    EXPECT_EQ(q->settle(1, BatchFate::Delivered).value(), 0u);
  }
}

// A plain drain, and a numbered take, leave the batches out as they are.
TEST(QueueDrainWithBatchesOut, APlainDrainKeepsThem) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Queue q(kind);
    two_batches_out(*q.q);
    expect_records(q->drain().value(), 5, 6, "drained");
    EXPECT_EQ(q->return_unsettled(), 5u);
    expect_records(q->drain().value(), 0, 4, "put back");
  }
}

// Changes the file could not take earlier (another process held it) are made first: a batch
// that came back meanwhile is queued, and goes with the queue; a push waits in memory.
TEST(SqliteQueueDrainWithBatchesOut, ChangesWaitingInMemoryComeFirst) {
  Queue q(kKinds[0]);
  two_batches_out(*q.q);
  {
    LockHolder other(q.file());
    ASSERT_TRUE(other.held()) << "the second process did not get the lock";
    testing::internal::CaptureStderr();
    EXPECT_EQ(q->settle(2, BatchFate::Returned).value(), 4u);
    EXPECT_EQ(q->push(numbered(7)), 5u);
    (void)testing::internal::GetCapturedStderr();
  }
  auto drained = q->drain_with_batches_out();
  ASSERT_TRUE(drained) << drained.error();
  expect_records(drained->records, ranges({{5, 6}, {3, 4}, {7, 7}}), "drained");
  EXPECT_EQ(drained->dropped_out, 3u);
  EXPECT_EQ(rows_out(q.file()), 0);
  q.reopen();
  EXPECT_EQ(q->size(), 0u);
}

// A claim the file refuses changes nothing: the queued records and the batches out stay as they
// were, in this run and, if it ends there, at the next start.
TEST(SqliteQueueDrainWithBatchesOut, RefusedByTheFileChangesNothing) {
  for (bool run_ends : {false, true}) {
    SCOPED_TRACE(run_ends ? "the run ends after" : "the same run goes on");
    Queue q(kKinds[0]);
    two_batches_out(*q.q);
    {
      LockHolder other(q.file());
      ASSERT_TRUE(other.held()) << "the second process did not get the lock";
      testing::internal::CaptureStderr();
      auto drained = q->drain_with_batches_out();
      (void)testing::internal::GetCapturedStderr();
      ASSERT_FALSE(drained) << "a drain succeeded on a file another process holds";
      EXPECT_EQ(drained.error().rfind("the activity queue could not be read (", 0), 0u) << drained.error();
    }
    EXPECT_EQ(rows_out(q.file()), 5);
    EXPECT_EQ(q->size(), 2u);
    if (run_ends) {
      EXPECT_EQ(captured_stderr_of([&] { q.reopen(); }),
                "[activity-queue] 5 records of an upload whose outcome never came back are queued again\n");
    } else {
      EXPECT_EQ(q->settle(1, BatchFate::Returned).value(), 5u);
      EXPECT_EQ(q->return_unsettled(), 2u);
    }
    expect_records(q->drain().value(), ranges({{5, 6}, {0, 4}}), "queued again");
  }
}

}  // namespace
}  // namespace brenzo::state
