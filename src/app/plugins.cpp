#include "app/plugins.hpp"

#include "shell/plugins/store.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::app {

std::vector<shell::Plugin> agent_plugins() {
  std::vector<shell::Plugin> plugins;
  for (const char* name : {"autostart", "store", "notification", "shell", "updater"}) {
    plugins.push_back(shell::Plugin{name, {}, nullptr});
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
