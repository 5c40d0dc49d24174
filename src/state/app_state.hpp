#pragma once
// The native side's shared tracking state: the queue of activity records waiting
// for upload, the tracking flag, and the input statistics with their anomaly check.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "state/activity_event.hpp"

namespace brenzo::state {

inline constexpr size_t kQueueLimit = 20000;

// What became of a batch of records taken out for an upload.
enum class BatchFate { Delivered, Dropped, Returned };

// What ActivityQueue::drain_with_batches_out took: the queued records, and how many records the
// batches that were out held.
struct QueueDrainedWithBatchesOut {
  std::vector<ActivityEvent> records;
  size_t dropped_out = 0;
};

// Where queued records live. Every method is safe from any thread, and the queue keeps
// working even after a holder failed inside it.
class ActivityQueue {
 public:
  virtual ~ActivityQueue() = default;
  // Appends, first dropping the oldest beyond kQueueLimit - 1; answers the new length.
  // Never fails: a record the file cannot take yet waits in memory.
  virtual size_t push(ActivityEvent event) = 0;
  // Takes every record, oldest first, leaving the queue empty. Fails, taking nothing, when
  // the records cannot all be read: an empty answer always means an empty queue.
  virtual Result<std::vector<ActivityEvent>> drain() = 0;
  // Takes every record as batch `batch`, oldest first, leaving the queue empty. Until settle()
  // tells what became of them, the records are out (neither counted by size() nor taken again)
  // but still kept, so that an upload cut short by the end of the process loses nothing: the
  // next open of the file queues them again. Fails, taking nothing, as drain() does, and when
  // batch `batch` is already out. A take that finds the queue empty leaves nothing out: the page
  // takes a batch on every upload tick but reports only those that carried records, so an empty
  // one kept here would stay for as long as the page lives. Its number may be taken again.
  virtual Result<std::vector<ActivityEvent>> take_batch(uint32_t batch) = 0;
  // Takes every queued record as drain() does and, in the same step, drops every batch still out
  // for good (scrubbed like drained records): the queue is handed to another account, and what
  // the former one had out must reach neither that account nor, at a later start, its queue.
  // Fails, changing nothing, as drain() does.
  virtual Result<QueueDrainedWithBatchesOut> drain_with_batches_out() = 0;
  // Delivered or Dropped: the batch's records are gone for good (and scrubbed like drained
  // ones). Returned: they go back to the end of the queue, in their order, the limit dropping
  // the oldest. Answers the queue length after. Fails for a batch that is not out. Never fails
  // because the file refuses the change now: it is kept and made with the next write that works.
  virtual Result<size_t> settle(uint32_t batch, BatchFate fate) = 0;
  // The page that took the batches is gone: every batch still out goes back to the end of the
  // queue, oldest batch first. Answers how many records went back.
  virtual size_t return_unsettled() = 0;
  virtual size_t size() = 0;
  // Writes what waits in memory, waiting up to `wait` for a file another process holds; for
  // the end of the run, when nothing else waits on the queue. Fails with what is left unsaved.
  virtual Result<void> flush(std::chrono::milliseconds wait) = 0;
};

std::unique_ptr<ActivityQueue> make_memory_queue();

// The batch failures' texts, the same from either queue.
std::string batch_already_out(uint32_t batch);
std::string batch_not_out(uint32_t batch);

struct InputStats {
  std::deque<uint32_t> keyboard_intervals;  // last 20, oldest first
  std::string last_app;
  uint64_t keyboard_events = 0;
  uint64_t mouse_movements = 0;
  uint64_t mouse_clicks = 0;
  uint32_t uniform_cycles = 0;
  uint32_t same_app_checks = 0;
};

struct InputTotals {
  uint64_t keyboard_events = 0;
  uint64_t mouse_clicks = 0;
  uint64_t mouse_movements = 0;
};

struct AnomalyReport {
  bool repetitive_input = false;
  bool no_app_switch = false;
  bool mouse_no_clicks = false;
  std::vector<std::string> details;
};

class AppState {
 public:
  AppState();
  explicit AppState(std::unique_ptr<ActivityQueue> queue);

  ActivityQueue& activity_queue() { return *queue_; }
  Guarded<bool> tracking_active;
  Guarded<InputStats> input_stats;

 private:
  std::unique_ptr<ActivityQueue> queue_;
};

// The operations behind the commands. A poisoned first lock answers kPoisonedLock and changes nothing.
Result<void> set_tracking(AppState& s, bool tracking);
Result<bool> is_tracking_active(AppState& s);
Result<void> record_keyboard_event(AppState& s, uint32_t interval_ms);
Result<void> record_mouse_event(AppState& s, bool is_click);
Result<void> record_app_focus(AppState& s, const std::string& app_name);
Result<AnomalyReport> check_anomalies(AppState& s);
Result<InputTotals> get_input_stats(AppState& s);

// Pure rules, usable without a lock.
void apply_keyboard_event(InputStats& st, uint32_t interval_ms);
AnomalyReport anomaly_report(const InputStats& st);

Json to_json(const AnomalyReport& r);
Json to_json(const InputTotals& t);

}  // namespace brenzo::state
