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
  virtual size_t size() = 0;
  // Writes what waits in memory, waiting up to `wait` for a file another process holds; for
  // the end of the run, when nothing else waits on the queue. Fails with what is left unsaved.
  virtual Result<void> flush(std::chrono::milliseconds wait) = 0;
};

std::unique_ptr<ActivityQueue> make_memory_queue();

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
