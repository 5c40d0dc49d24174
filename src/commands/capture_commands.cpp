// capture_screenshot: reads `blur`, then does the whole capture-to-Base64 work as the task's
// blocking work, on the task's own thread and never on the GUI thread.
#include "capture/capture.hpp"
#include "bridge/args.hpp"
#include "commands/groups.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::commands {
namespace {

Result<Json> capture_screenshot(const CommandCall& call) {
  auto blur = bridge::read_bool(call, "blur");
  if (!blur) return fail(blur.error());
  auto shot = runtime::run_blocking([b = *blur] { return capture::capture_primary_monitor(b); });
  if (!shot) return fail("screenshot task failed: " + shot.error());
  if (!*shot) return fail(shot->error());
  return Json(std::move(**shot));
}

}  // namespace

CommandTable capture_commands() {
  return {CommandDef{"capture_screenshot", RunsOn::Task, capture_screenshot}};
}

}  // namespace brenzo::commands
