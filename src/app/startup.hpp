#pragma once
// Start-up: from the executable's entry to the running main loop.
#include <functional>
#include <string>

#include "platform/result.hpp"
#include "shell/application.hpp"

namespace brenzo::app {

// The command line as start-up reads it.
struct LaunchArgs {
  bool automation = false;
};
LaunchArgs parse_args(int argc, char** argv);

// The body of the context thread.
Result<shell::AppContext> context_thread_body();

// The setup step and the window-event listener installed at start-up.
Result<void> setup_hook(shell::Application& app);
void handle_window_event(shell::Application& app, shell::WindowEvent& event);

// The two steps of start-up that run code of ours; the start-up tests put a failing one in
// their place to see that failure reported.
struct StartupSteps {
  std::function<Result<shell::AppContext>()> context = context_thread_body;
  shell::SetupFn setup = setup_hook;
};

// The executable's entry: runs the agent and ends the process with its exit status
// (0 after a quit or the last window closed, 101 when start-up failed, reported in one
// "[start-up] <step>: <text>" line).
[[noreturn]] void agent_main(const LaunchArgs& args, const StartupSteps& steps = {});

// Builds the application context on its own named thread with an 8 MiB stack and joins it.
shell::AppContext context_on_thread(std::function<Result<shell::AppContext>()> body);

}  // namespace brenzo::app
