#pragma once
// Running one command definition for one call: within the call on the GUI thread, or as a task.
#include "bridge/call.hpp"

namespace brenzo::bridge {

// Runs a handler and turns an escaped exception into the answer text, never into a crash.
void answer_with(const CommandDef& def, CommandCall& call);

// Answers the call now (RunsOn::Call) or from a task (RunsOn::Task): one that starts at once on a
// thread of its own, however many other tasks are still running, or, for a command with a queue,
// one that starts when the calls that arrived before it in that queue have been answered.
// A task that cannot be started is answered with the runtime's description of why.
void run(const CommandDef& def, CommandCall call);

}  // namespace brenzo::bridge
