#pragma once
// Start-up: from the executable's entry to the running main loop.
#include <string>

#include "platform/result.hpp"
#include "shell/application.hpp"

namespace brenzo::app {

// The command line as start-up reads it.
struct LaunchArgs {
  bool automation = false;
};
LaunchArgs parse_args(int argc, char** argv);

// The executable's entry: runs the agent and ends the process with its exit status
// (0 after a quit or the last window closed, 101 when start-up failed).
[[noreturn]] void agent_main(const LaunchArgs& args);

// Builds the application context on its own named thread with an 8 MiB stack and joins it.
shell::AppContext context_on_thread();
// The body of that thread.
Result<shell::AppContext> context_thread_body();

// The setup step and the window-event listener installed at start-up.
Result<void> setup_hook(shell::Application& app);
void handle_window_event(shell::Application& app, shell::WindowEvent& event);

}  // namespace brenzo::app
