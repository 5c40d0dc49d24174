#include "app/plugins.hpp"

namespace brenzo::app {

std::vector<shell::Plugin> agent_plugins() {
  std::vector<shell::Plugin> plugins;
  for (const char* name : {"autostart", "store", "notification", "shell", "updater"}) {
    plugins.push_back(shell::Plugin{name, {}, nullptr});
  }
  return plugins;
}

void register_token_vault(shell::Builder&) {}

}  // namespace brenzo::app
