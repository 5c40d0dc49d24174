#pragma once
// The dispatcher of the program's own commands.
#include "bridge/call.hpp"

namespace brenzo::commands {

// Answers true when the name is one of our commands (the call is then answered, now or by a task);
// false for any other name, leaving the answer to the shell.
bool invoke_handler(bridge::CommandCall call);

}  // namespace brenzo::commands
