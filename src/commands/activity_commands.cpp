// The ten commands on AppState, answered within the call on the GUI thread.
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

// A drain that could not read the queue answers its failure: an empty list would tell the
// page that nothing is queued, and the page would take a queue still holding records for its own.
Result<std::string> drain_activities(const CommandCall&) {
  auto records = app_state().activity_queue().drain();
  if (!records) return fail(records.error());
  return state::activity_events_to_json_text(*records);
}

}  // namespace

CommandTable activity_commands() {
  return {
      call("push_activity", push_activity),
      CommandDef{"drain_activities", RunsOn::Call, nullptr, TextHandler(drain_activities)},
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
