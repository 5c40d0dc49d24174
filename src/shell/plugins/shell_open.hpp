#pragma once
// Opening an address with the desktop's handler (the page's links, the portal, releases).
#include <string>
#include <string_view>

#include "bridge/call.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::shell_open {

// The address check of the open operation: mail, telephone and web addresses only.
bool is_openable(std::string_view address);

// Hands an accepted address to the desktop's default handler for its scheme. The address
// travels as one argument of the handler; no shell ever sees it.
Result<void> open_address(const std::string& address);

// "plugin:shell|open" with {path}; null when handed over.
bridge::CommandTable shell_plugin_commands();

}  // namespace brenzo::plugins::shell_open
