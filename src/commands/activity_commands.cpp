// The eleven commands on AppState, answered within the call on the GUI thread.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "bridge/args.hpp"
#include "commands/groups.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"

namespace brenzo::commands {
namespace {

using state::AppState;

AppState& app_state() { return runtime::states().get<AppState>(); }

template <class F>
CommandDef call(const char* name, F fn) {
  return CommandDef{name, RunsOn::Call, Handler(fn)};
}

Result<Json> null_or_error(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

Result<Json> push_activity(const CommandCall& c) {
  auto member = bridge::arg_member(c, "event");
  if (!member) return fail(bridge::invalid_args("event", c.cmd, member.error()));
  auto event = state::activity_event_from_json(**member);
  if (!event) return fail(bridge::invalid_args("event", c.cmd, event.error()));
  return Json(app_state().activity_queue().push(std::move(*event)));
}

// Whether an optional argument is given: absent and null both mean not.
bool given(const CommandCall& c, std::string_view key) {
  auto member = bridge::arg_member(c, key);
  return member && !(*member)->is_null();
}

// The queue handed to another account: its records leave at once, and so does every batch still
// out, in one step that either happens whole or not at all.
Result<std::string> drain_with_batches_out(state::ActivityQueue& queue) {
  auto drained = queue.drain_with_batches_out();
  if (!drained) return fail(drained.error());
  if (drained->dropped_out > 0) {
    std::fprintf(stderr, "[activity-queue] %zu records of uploads still out were dropped with the queue\n",
                 drained->dropped_out);
  }
  return state::activity_events_to_json_text(drained->records);
}

// A drain that could not read the queue answers its failure: an empty list would tell the
// page that nothing is queued, and the page would take a queue still holding records for its own.
// With a `batch` number the records are taken as that batch: they stay kept until
// settle_activity_batch tells what became of them. Without one (or null) they leave at once, and
// with `withBatchesOut` true the batches still out leave with them.
Result<std::string> drain_activities(const CommandCall& c) {
  auto& queue = app_state().activity_queue();
  std::optional<uint32_t> batch;
  if (given(c, "batch")) {
    auto n = bridge::read_u32(c, "batch");
    if (!n) return fail(n.error());
    batch = *n;
  }
  bool with_batches_out = false;
  if (given(c, "withBatchesOut")) {
    auto v = bridge::read_bool(c, "withBatchesOut");
    if (!v) return fail(v.error());
    with_batches_out = *v;
  }
  if (with_batches_out) {
    if (batch) {
      return fail(bridge::invalid_args("withBatchesOut", c.cmd, "goes with a plain drain, not with a batch number"));
    }
    return drain_with_batches_out(queue);
  }
  auto records = batch ? queue.take_batch(*batch) : queue.drain();
  if (!records) return fail(records.error());
  return state::activity_events_to_json_text(*records);
}

// At most the first 40 bytes of a value the page sent (never cutting a character), its control
// characters escaped: the answer quotes it without carrying whatever the page put there.
std::string shown_value(const std::string& v) {
  constexpr size_t kShown = 40;
  size_t end = std::min(v.size(), kShown);
  while (end > 0 && end < v.size() && (static_cast<unsigned char>(v[end]) & 0xc0) == 0x80) --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
      out += escaped;
    }
  }
  if (end < v.size()) out += "…";
  return out;
}

Result<state::BatchFate> read_fate(const CommandCall& c) {
  auto fate = bridge::read_string(c, "fate");
  if (!fate) return fail(fate.error());
  if (*fate == "delivered") return state::BatchFate::Delivered;
  if (*fate == "dropped") return state::BatchFate::Dropped;
  if (*fate == "returned") return state::BatchFate::Returned;
  return fail(bridge::invalid_args("fate", c.cmd,
                                   "unknown fate `" + shown_value(*fate) +
                                       "`, expected `delivered`, `dropped` or `returned`"));
}

// What became of a batch taken with drain_activities: delivered or dropped, its records are gone;
// returned, they go back to the end of the queue. Answers the queue's length after.
Result<Json> settle_activity_batch(const CommandCall& c) {
  auto batch = bridge::read_u32(c, "batch");
  if (!batch) return fail(batch.error());
  auto fate = read_fate(c);
  if (!fate) return fail(fate.error());
  auto length = app_state().activity_queue().settle(*batch, *fate);
  if (!length) return fail(length.error());
  return Json(*length);
}

}  // namespace

CommandTable activity_commands() {
  return {
      call("push_activity", push_activity),
      CommandDef{"drain_activities", RunsOn::Call, nullptr, TextHandler(drain_activities)},
      call("settle_activity_batch", settle_activity_batch),
      call("pending_activity_count",
           [](const CommandCall&) -> Result<Json> { return Json(app_state().activity_queue().size()); }),
      call("set_tracking",
           [](const CommandCall& c) -> Result<Json> {
             auto tracking = bridge::read_bool(c, "tracking");
             if (!tracking) return fail(tracking.error());
             return null_or_error(state::set_tracking(app_state(), *tracking));
           }),
      call("is_tracking_active",
           [](const CommandCall&) -> Result<Json> {
             auto v = state::is_tracking_active(app_state());
             if (!v) return fail(v.error());
             return Json(*v);
           }),
      call("record_keyboard_event",
           [](const CommandCall& c) -> Result<Json> {
             auto ms = bridge::read_u32(c, "intervalMs");
             if (!ms) return fail(ms.error());
             return null_or_error(state::record_keyboard_event(app_state(), *ms));
           }),
      call("record_mouse_event",
           [](const CommandCall& c) -> Result<Json> {
             auto click = bridge::read_bool(c, "isClick");
             if (!click) return fail(click.error());
             return null_or_error(state::record_mouse_event(app_state(), *click));
           }),
      call("record_app_focus",
           [](const CommandCall& c) -> Result<Json> {
             auto name = bridge::read_string(c, "appName");
             if (!name) return fail(name.error());
             return null_or_error(state::record_app_focus(app_state(), *name));
           }),
      call("check_anomalies",
           [](const CommandCall&) -> Result<Json> {
             auto r = state::check_anomalies(app_state());
             if (!r) return fail(r.error());
             return state::to_json(*r);
           }),
      call("get_input_stats",
           [](const CommandCall&) -> Result<Json> {
             auto r = state::get_input_stats(app_state());
             if (!r) return fail(r.error());
             return state::to_json(*r);
           }),
  };
}

}  // namespace brenzo::commands
