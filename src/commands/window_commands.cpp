// get_active_window: the active-window query runs as one blocking task, since it talks to
// the X server, the session bus or the compositor's socket and may wait up to five seconds.
#include <functional>

#include "commands/groups.hpp"
#include "runtime/runtime.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::commands {

// The command's body with the query passed in, so tests can make the blocking task fail.
Result<Json> answer_active_window(std::function<Result<tracker::ActiveWindow>()> query) {
  auto done = runtime::run_blocking(std::move(query));
  if (!done) return fail("window lookup failed: " + done.error());
  if (!*done) return fail(done->error());
  return Json(tracker::to_json(**done));
}

CommandTable window_commands() {
  return {CommandDef{"get_active_window", RunsOn::Task,
                     [](const CommandCall&) { return answer_active_window(tracker::query_active_window); }}};
}

}  // namespace brenzo::commands
