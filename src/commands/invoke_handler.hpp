#pragma once
// The dispatcher of the program's own commands.
#include "commands/call.hpp"

namespace brenzo::commands {

// Answers true when the name is one of our commands (the call is then answered, now or by a task);
// false for any other name, leaving the answer to the shell.
bool invoke_handler(CommandCall call);

// Runs a handler and turns an escaped exception into the answer text, never into a crash.
void answer_with(const CommandDef& def, const CommandCall& call);

}  // namespace brenzo::commands
