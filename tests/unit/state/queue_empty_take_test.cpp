// Upload ticks that find the queue empty. The page takes a numbered batch on every tick, as its
// heartbeat, and reports the fate only of batches that carried records: whatever the number of
// ticks in a page's life, the empty ones leave nothing out and nothing behind in memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>

#include "queue_test_util.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

constexpr uint32_t kWarmUpTicks = 1000;
constexpr uint32_t kTicks = 60000;
// Far below what 60,000 kept batches held: 3.1 MB on the file queue, 35.5 MB on the memory one.
constexpr int64_t kGrowthBound = 256 * 1024;

// The heap's bytes in use, small blocks and those mapped on their own (a large vector); none under
// AddressSanitizer, whose allocator glibc does not count.
std::optional<int64_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

void empty_ticks(const Kind& kind) {
  Queue q(kind);
  // One round first, so that what a queue sets up once (statements, caches) is in place.
  for (uint32_t b = 1; b <= kWarmUpTicks; ++b) ASSERT_TRUE(q->take_batch(b).value().empty());
  const auto before = heap_in_use();
  for (uint32_t b = kWarmUpTicks + 1; b <= kWarmUpTicks + kTicks; ++b) {
    auto taken = q->take_batch(b);
    ASSERT_TRUE(taken && taken->empty()) << "tick " << b;
  }
  const auto after = heap_in_use();
  if (before && after) {
    EXPECT_LT(*after - *before, kGrowthBound) << "bytes kept by " << kTicks << " empty takes";
  }

  // None of them is out: a number is taken again, none is settled, the put-back finds none.
  for (uint32_t b : {1u, kWarmUpTicks + kTicks}) {
    auto again = q->take_batch(b);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->empty());
    auto settled = q->settle(b, BatchFate::Delivered);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "activity batch " + std::to_string(b) + " is not out");
  }
  EXPECT_EQ(q->return_unsettled(), 0u);
  if (kind.durable) {
    EXPECT_EQ(rows_out(q.file()), 0);
  }

  // A tick that carries records still keeps its batch until its fate is known.
  push_range(*q.q, 0, 1);
  expect_records(q->take_batch(1).value(), 0, 1, "a batch with records");
  EXPECT_EQ(q->take_batch(1).error(), "activity batch 1 is already out");
  if (kind.durable) {
    EXPECT_EQ(rows_out(q.file()), 2);
  }
  EXPECT_EQ(q->return_unsettled(), 2u);
  expect_records(q->drain().value(), 0, 1, "put back");
}

TEST(QueueEmptyTakes, LeaveNothingOutAndNothingBehind) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    empty_ticks(kind);
  }
}

}  // namespace
}  // namespace brenzo::state
