// The agent's real start-up with one of its own steps swapped for one that fails, for the
// start-up test to see how that failure is reported and how the process ends.
//   startup_probe context|setup
#include <string>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  using brenzo::fail;
  using brenzo::Result;
  brenzo::app::StartupSteps steps;
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "context") {
    steps.context = []() -> Result<brenzo::shell::AppContext> { return fail("the configuration could not be read"); };
  } else if (which == "setup") {
    steps.setup = [](brenzo::shell::Application&) -> Result<void> { return fail("the tray icon could not be created"); };
  } else {
    return 2;
  }
  brenzo::app::agent_main({}, steps);
}
