#pragma once
// The plugins and the second shared state that start-up registers.
#include <vector>

#include "shell/application.hpp"

namespace brenzo::app {

// autostart, store, notification, shell, updater — in this order.
std::vector<shell::Plugin> agent_plugins();

// The token vault as the second shared state (once it exists in the build).
void register_token_vault(shell::Builder& builder);

}  // namespace brenzo::app
