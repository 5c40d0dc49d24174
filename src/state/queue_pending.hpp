#pragma once
// Inside the durable queue: the changes the file has not taken yet (another process held it), in
// the order they were asked: pushed records and settled batches. They are written all together,
// in that order, at the next write that works.
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "state/app_state.hpp"
#include "state/queue_db.hpp"

namespace brenzo::state::queue_pending {

// A batch this run took out and has not settled, with a copy of its records while there is room
// for one: a batch that comes back then goes back into the memory mirror instead of being read
// from the file again.
struct OutBatch {
  uint32_t batch = 0;
  size_t count = 0;
  std::optional<std::vector<ActivityEvent>> copy;
};

// What writing the changes did to the queue, for the memory side once it is committed.
struct Applied {
  size_t appended = 0;       // records that went to the queue's end
  bool mirror_keeps = true;  // every one of them is known in memory (see written())
  bool scrub = false;        // a batch's records left the file
};

class PendingChanges {
 public:
  bool empty() const { return changes_.empty(); }
  // The pending records that the queue's length counts: pushed ones and those of returned batches.
  size_t counted() const { return counted_; }
  size_t settles() const;
  size_t records() const { return changes_.size() - settles(); }
  // Records held in the returned batches' copies.
  size_t copies() const;

  void push(ActivityEvent event);
  // A Delivered or Dropped batch's copy is let go at once.
  void settle(OutBatch batch, BatchFate fate);
  // Every batch that an earlier run left out in the file, `count` records, returned at once.
  void return_left_out(size_t count);

  // The limit dropping the oldest counted record: a pushed one is not kept; of a returned batch
  // only the count goes down, as the limit applied in the file drops the same records.
  void drop_oldest();

  // Inside a write transaction: makes every change in order, then applies the limit.
  Result<void> apply(queue_db::QueueDb& db, Applied& a) const;
  // Once committed: appends the pushed records and the returned copies to `mirror` in their
  // order (when given) and empties the list.
  void written(std::deque<ActivityEvent>* mirror);

 private:
  struct Settle {
    OutBatch out;
    BatchFate fate;
    size_t counted = 0;  // of a returned batch: its records not yet dropped by the limit
    bool left_out = false;
  };
  std::deque<std::variant<ActivityEvent, Settle>> changes_;
  size_t counted_ = 0;
};

}  // namespace brenzo::state::queue_pending
