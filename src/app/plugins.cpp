#include "app/plugins.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "runtime/runtime.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/notification.hpp"
#include "shell/plugins/shell_open.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::app {

namespace {

// Downloads cut short by a quit or a crash leave their file beside the executable. The folder
// is read on a thread of its own, so a large or slow one never holds up the start.
void remove_abandoned_downloads_later(const std::filesystem::path& executable) {
  try {
    runtime::spawn_blocking_detached([executable] {
      if (size_t n = plugins::updater::remove_abandoned_downloads(executable)) {
        std::fprintf(stderr, "[updater] removed %zu unfinished download%s left beside %s\n", n, n == 1 ? "" : "s",
                     executable.c_str());
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare now: the files wait for the next start.
  }
}

// The commands and start of the autostart, notification, shell and updater plugins.
void add_desktop_plugin_parts(shell::Plugin& p) {
  if (p.name == "autostart") {
    // No launch arguments and the plugin's default name (the product's); never enabled here.
    p.commands = plugins::autostart::autostart_plugin_commands(
        plugins::autostart::launcher_for_this_process("Brenzotrak Agent", {}));
  } else if (p.name == "notification") {
    p.commands = plugins::notification::notification_plugin_commands();
    p.init = [](shell::Application& app, const shell::Json&) -> Result<void> {
      plugins::notification::init(app.context().product_name);
      return {};
    };
  } else if (p.name == "shell") {
    p.commands = plugins::shell_open::shell_plugin_commands();
  } else if (p.name == "updater") {
    p.init = [](shell::Application& app, const shell::Json& settings) -> Result<void> {
      namespace up = plugins::updater;
      auto s = up::read_settings(settings);
      if (!s) return fail(s.error());
      auto env = up::environment_for_this_process(app.context().version);
      remove_abandoned_downloads_later(env.executable);
      // The restart runs after the main loop ends, behind every exit step (pending store saves),
      // and not at all when the user or a signal asked the agent to quit.
      auto exe = env.executable;
      up::configure(*s, std::move(env), [&app, exe] {
        app.restart([exe] { std::fprintf(stderr, "[updater] %s\n", up::exec_self(exe).c_str()); });
      });
      return {};
    };
  }
}

}  // namespace

std::vector<shell::Plugin> agent_plugins() {
  std::vector<shell::Plugin> plugins;
  for (const char* name : {"autostart", "store", "notification", "shell", "updater"}) {
    plugins.push_back(shell::Plugin{name, {}, nullptr});
    add_desktop_plugin_parts(plugins.back());
  }
  for (auto& p : plugins) {
    if (p.name == "store") {
      p.commands = plugins::store::store_plugin_commands();
      // A change waits 100 ms before it is written; the last ones are written on the way out.
      p.init = [](shell::Application& app, const shell::Json&) -> Result<void> {
        app.on_exit([] { plugins::store::default_stores().save_all(); });
        return {};
      };
    }
  }
  return plugins;
}

void register_token_vault(shell::Builder& builder) { builder.manage(token_vault::make_token_vault()); }

}  // namespace brenzo::app
