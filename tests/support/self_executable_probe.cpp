// Prints which file the updater would replace and which the login entry would start, for the
// test that runs it from folders of its own choosing under different AppImage variables.
#include <cstdio>

#include "shell/plugins/autostart.hpp"
#include "shell/plugins/updater.hpp"

int main() {
  const auto env = brenzo::plugins::updater::environment_for_this_process("0.3.0");
  const auto launcher = brenzo::plugins::autostart::launcher_for_this_process("Brenzotrak Agent", {});
  std::printf("updater=%s\nautostart=%s\n", env.executable.c_str(), launcher.executable.c_str());
  return 0;
}
