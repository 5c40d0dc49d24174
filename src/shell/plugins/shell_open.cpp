#include "shell/plugins/shell_open.hpp"

#include <gio/gio.h>

#include "bridge/args.hpp"
#include "platform/glib_ptr.hpp"
#include "runtime/runtime.hpp"
#include "shell/address_rule.hpp"
#include "shell/lean_runtime.hpp"

namespace brenzo::plugins::shell_open {

bool is_openable(std::string_view address) { return shell::openable_address(address); }

Result<void> open_address(const std::string& address) {
  if (!is_openable(address)) return fail("the address is not one this agent may open");
  // GIO finds the default application for the scheme and starts it with the address in its
  // own argv slot; there is no command line to inject into.
  GError* raw = nullptr;
  auto context = GObjectPtr<GAppLaunchContext>::adopt(shell::launch_context_for_user_programs());
  if (!g_app_info_launch_default_for_uri(address.c_str(), context.get(), &raw)) {
    GErrorPtr err(raw);
    return fail(std::string("the address could not be opened: ") + (err ? err->message : "no handler"));
  }
  return {};
}

bridge::CommandTable shell_plugin_commands() {
  auto open = [](const bridge::CommandCall& call) -> Result<bridge::Json> {
    auto path = bridge::read_string(call, "path");
    if (!path) return fail(path.error());
    // A program chosen by the page would be a way to run anything: only the desktop's own handler opens.
    if (call.args.contains("with") && !call.args["with"].is_null()) {
      return fail("opening with a named program is not allowed");
    }
    auto opened = runtime::run_blocking([p = *path] { return open_address(p); });
    if (!opened) return fail(opened.error());
    if (!*opened) return fail(opened->error());
    return bridge::Json(nullptr);
  };
  return {bridge::CommandDef{"plugin:shell|open", bridge::RunsOn::Task, open}};
}

}  // namespace brenzo::plugins::shell_open
