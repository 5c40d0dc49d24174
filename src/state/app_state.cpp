/*
 * Holds the native side's tracking state in memory: a bounded activity queue that lends numbered
 * batches out for upload, the tracking flag, and the input statistics behind the anomaly check.
 * Each command operation locks one guarded value, answers kPoisonedLock if that lock is poisoned,
 * and otherwise applies a lock-free rule (apply_keyboard_event, anomaly_report) to the locked
 * data. Keystroke intervals feed a rolling window whose uniformity is counted in cycles, while
 * focus and mouse events feed counters. anomaly_report compares these with fixed thresholds to
 * produce flags and readable details.
 */
#include "state/app_state.hpp"

#include <algorithm>

namespace brenzo::state {
namespace {

// The last 20 intervals are kept, but only the newest 10 are tested; a window is uniform when its
// mean is under 200 and every interval lies within 4 of that mean.
constexpr size_t kIntervalsKept = 20;
constexpr size_t kUniformWindow = 10;
constexpr uint32_t kUniformSpread = 4;
constexpr uint32_t kUniformMeanBelow = 200;
// Flags need 5 or more uniform cycles, 30 or more same-app checks, or 51 or more movements.
constexpr uint32_t kRepetitiveCycles = 5;
constexpr uint32_t kSameAppAbove = 29;
constexpr uint64_t kMovementsAbove = 50;

// The records and the batches out live in memory only; a batch out is kept here until its fate
// is known, as the file keeps it for the durable queue.
class MemoryQueue final : public ActivityQueue {
 public:
  size_t push(ActivityEvent event) override {
    // Dropping down to kQueueLimit - 1 before the append keeps the length at kQueueLimit at most.
    auto q = state_.lock();
    while (q->records.size() > kQueueLimit - 1) q->records.pop_front();
    q->records.push_back(std::move(event));
    return q->records.size();
  }
  Result<std::vector<ActivityEvent>> drain() override {
    std::deque<ActivityEvent> taken;
    {
      auto q = state_.lock();
      // Only the swap happens under the lock; the records are moved into the answer after it is
      // released.
      taken.swap(q->records);
    }
    return std::vector<ActivityEvent>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }
  Result<std::vector<ActivityEvent>> take_batch(uint32_t batch) override {
    auto q = state_.lock();
    if (q->find(batch) != q->out.end()) return fail(batch_already_out(batch));
    if (q->records.empty()) return std::vector<ActivityEvent>{};
    Batch& b = q->out.emplace_back(Batch{batch, {}});
    b.records.swap(q->records);
    // The caller gets a copy, and the batch keeps the originals so that a Returned fate can put
    // them back.
    return std::vector<ActivityEvent>(b.records.begin(), b.records.end());
  }
  Result<QueueDrainedWithBatchesOut> drain_with_batches_out() override {
    std::deque<ActivityEvent> taken;
    std::vector<Batch> out;
    {
      auto q = state_.lock();
      taken.swap(q->records);
      out.swap(q->out);
    }
    QueueDrainedWithBatchesOut d;
    // The batches swapped out here are destroyed with `out`, so their records are only counted,
    // never returned.
    for (const auto& b : out) d.dropped_out += b.records.size();
    d.records.assign(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return d;
  }
  Result<size_t> settle(uint32_t batch, BatchFate fate) override {
    auto q = state_.lock();
    auto it = q->find(batch);
    if (it == q->out.end()) return fail(batch_not_out(batch));
    // Delivered and Dropped fall through to the erase, and the batch's records go with it.
    if (fate == BatchFate::Returned) q->put_back(it->records);
    q->out.erase(it);
    return q->records.size();
  }
  size_t return_unsettled() override {
    auto q = state_.lock();
    size_t n = 0;
    for (auto& b : q->out) {
      n += b.records.size();
      // put_back trims after each batch, so once the limit is reached the oldest records,
      // including earlier returned ones, are dropped first.
      q->put_back(b.records);
    }
    q->out.clear();
    return n;
  }
  size_t size() override { return state_.lock()->records.size(); }
  // Nothing of this queue outlives the run; there is nowhere to write it.
  Result<void> flush(std::chrono::milliseconds) override { return {}; }

 private:
  struct Batch {
    uint32_t batch;
    std::deque<ActivityEvent> records;
  };
  struct State {
    std::deque<ActivityEvent> records;
    std::vector<Batch> out;  // oldest first

    std::vector<Batch>::iterator find(uint32_t batch) {
      return std::find_if(out.begin(), out.end(), [batch](const Batch& b) { return b.batch == batch; });
    }
    // Leaves moved-from entries in `batch`; callers erase or clear the batch afterwards.
    void put_back(std::deque<ActivityEvent>& batch) {
      for (auto& e : batch) records.push_back(std::move(e));
      while (records.size() > kQueueLimit) records.pop_front();
    }
  };
  Guarded<State> state_;
};

}  // namespace

std::unique_ptr<ActivityQueue> make_memory_queue() { return std::make_unique<MemoryQueue>(); }

std::string batch_already_out(uint32_t batch) { return "activity batch " + std::to_string(batch) + " is already out"; }
std::string batch_not_out(uint32_t batch) { return "activity batch " + std::to_string(batch) + " is not out"; }

AppState::AppState() : queue_(make_memory_queue()) {}
AppState::AppState(std::unique_ptr<ActivityQueue> queue) : queue_(std::move(queue)) {}

Result<void> set_tracking(AppState& s, bool tracking) {
  auto flag = s.tracking_active.lock();
  if (flag.poisoned()) return fail(kPoisonedLock);
  *flag = tracking;
  // The flag lock is still held here, so these two locks are always taken flag first. The reset
  // clears intervals, counters and last_app whether tracking turns on or off.
  auto stats = s.input_stats.lock();
  // A poisoned statistics lock still lets the flag change; the statistics stay as they are.
  if (!stats.poisoned()) *stats = InputStats{};
  return {};
}

Result<bool> is_tracking_active(AppState& s) {
  auto flag = s.tracking_active.lock();
  if (flag.poisoned()) return fail(kPoisonedLock);
  return *flag;
}

void apply_keyboard_event(InputStats& st, uint32_t interval_ms) {
  st.keyboard_events += 1;
  st.keyboard_intervals.push_back(interval_ms);
  if (st.keyboard_intervals.size() > kIntervalsKept) st.keyboard_intervals.pop_front();
  if (st.keyboard_intervals.size() < kUniformWindow) return;

  auto first = st.keyboard_intervals.end() - kUniformWindow;
  uint64_t sum = 0;
  for (auto it = first; it != st.keyboard_intervals.end(); ++it) sum += *it;
  // The mean truncates. For example, nine 100s and one 104 sum to 1004, giving mean 100 and a
  // range of 96 to 104, so the window is uniform; a 105 instead still gives mean 100 but falls
  // outside.
  const uint64_t mean = sum / kUniformWindow;
  bool uniform = mean < kUniformMeanBelow;
  for (auto it = first; uniform && it != st.keyboard_intervals.end(); ++it) {
    const uint64_t v = *it;
    // The low bound clamps at 0 so a mean below 4 cannot wrap the unsigned subtraction.
    const uint64_t low = mean >= kUniformSpread ? mean - kUniformSpread : 0;
    uniform = v >= low && v <= mean + kUniformSpread;
  }
  // Every event past the tenth tests a new overlapping window, and any non-uniform window resets
  // the run.
  st.uniform_cycles = uniform ? st.uniform_cycles + 1 : 0;
}

Result<void> record_keyboard_event(AppState& s, uint32_t interval_ms) {
  auto stats = s.input_stats.lock();
  if (stats.poisoned()) return fail(kPoisonedLock);
  apply_keyboard_event(*stats, interval_ms);
  return {};
}

Result<void> record_mouse_event(AppState& s, bool is_click) {
  auto stats = s.input_stats.lock();
  if (stats.poisoned()) return fail(kPoisonedLock);
  if (is_click) stats->mouse_clicks += 1;
  else stats->mouse_movements += 1;
  return {};
}

Result<void> record_app_focus(AppState& s, const std::string& app_name) {
  auto stats = s.input_stats.lock();
  if (stats.poisoned()) return fail(kPoisonedLock);
  // Before any focus event last_app is empty, so an empty app_name counts as a repeat.
  if (app_name == stats->last_app) {
    stats->same_app_checks += 1;
  } else {
    stats->last_app = app_name;
    stats->same_app_checks = 0;
  }
  return {};
}

AnomalyReport anomaly_report(const InputStats& st) {
  AnomalyReport r;
  if (st.uniform_cycles >= kRepetitiveCycles) {
    r.repetitive_input = true;
    r.details.push_back("Repetitive keyboard pattern detected (" + std::to_string(st.uniform_cycles) +
                        " cycles of uniform timing)");
  }
  // The keyboard condition uses the total since the last reset, not only recent activity.
  if (st.same_app_checks > kSameAppAbove && st.keyboard_events != 0) {
    r.no_app_switch = true;
    r.details.push_back("Same application active for " + std::to_string(st.same_app_checks) +
                        " consecutive checks with keyboard activity");
  }
  if (st.mouse_movements > kMovementsAbove && st.mouse_clicks == 0) {
    r.mouse_no_clicks = true;
    r.details.push_back("Mouse movement (" + std::to_string(st.mouse_movements) + " events) with no clicks detected");
  }
  return r;
}

Result<AnomalyReport> check_anomalies(AppState& s) {
  auto stats = s.input_stats.lock();
  if (stats.poisoned()) return fail(kPoisonedLock);
  return anomaly_report(*stats);
}

Result<InputTotals> get_input_stats(AppState& s) {
  auto stats = s.input_stats.lock();
  if (stats.poisoned()) return fail(kPoisonedLock);
  return InputTotals{stats->keyboard_events, stats->mouse_clicks, stats->mouse_movements};
}

Json to_json(const AnomalyReport& r) {
  Json j = Json::object();
  j["repetitive_input"] = r.repetitive_input;
  j["no_app_switch"] = r.no_app_switch;
  j["mouse_no_clicks"] = r.mouse_no_clicks;
  j["details"] = r.details;
  return j;
}

Json to_json(const InputTotals& t) {
  Json j = Json::object();
  // These keys are camelCase, while the anomaly report's keys are snake_case.
  j["keyboardEvents"] = t.keyboard_events;
  j["mouseClicks"] = t.mouse_clicks;
  j["mouseMovements"] = t.mouse_movements;
  return j;
}

}  // namespace brenzo::state
