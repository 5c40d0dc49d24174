// Stands in for the agent in the restart tests: sets the shell's lean environment and removes
// unfinished downloads as the agent does at start-up, updates its own executable from the
// endpoint and public key file it is given, then restarts itself the way the agent does.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/lean_runtime.hpp"
#include "shell/plugins/updater.hpp"

namespace up = brenzo::plugins::updater;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: update_runner ENDPOINT PUBKEY_FILE [ARGS…]\n");
    return 2;
  }
  brenzo::shell::apply_lean_environment();
  std::ifstream key_in(argv[2]);
  std::stringstream key;
  key << key_in.rdbuf();
  const auto env = up::environment_for_this_process("0.3.0");
  up::remove_abandoned_downloads(env.executable);
  auto updater = up::Updater::create(up::Settings{{argv[1]}, key.str()}, env);
  if (!updater) {
    std::fprintf(stderr, "create: %s\n", updater.error().c_str());
    return 3;
  }
  auto update = updater->check();
  if (!update || !*update) {
    std::fprintf(stderr, "check: %s\n", update ? "no update" : update.error().c_str());
    return 4;
  }
  auto done = updater->download_and_install(**update, [](uint64_t, uint64_t) {}, [] {});
  if (!done) {
    std::fprintf(stderr, "install: %s\n", done.error().c_str());
    return 5;
  }
  std::fprintf(stderr, "%s\n", up::exec_self(env.executable).c_str());
  return 6;
}
