// check_update and install_update: each call makes its own updater from the configured
// settings, so nothing is carried between calls.
#include <chrono>
#include <thread>

#include "commands/groups.hpp"
#include "shell/plugins/updater.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::commands {
namespace {

namespace up = plugins::updater;

Json update_info(const up::Update& u) {
  Json info = Json::object();
  info["version"] = u.version;
  info["notes"] = u.notes ? Json(*u.notes) : Json(nullptr);
  return info;
}

Result<Json> check_update(const CommandCall&) {
  auto answer = runtime::run_blocking([]() -> Result<Json> {
    auto updater = up::Updater::create(up::configured_settings(), up::configured_environment());
    if (!updater) return fail(updater.error());
    auto update = updater->check();
    if (!update) return fail(update.error());
    return *update ? update_info(**update) : Json(nullptr);
  });
  if (!answer) return fail(answer.error());
  return *answer;
}

Result<Json> install_update(const CommandCall&) {
  auto installed = runtime::run_blocking([]() -> Result<bool> {
    auto updater = up::Updater::create(up::configured_settings(), up::configured_environment());
    if (!updater) return fail(updater.error());
    auto update = updater->check();
    if (!update) return fail(update.error());
    if (!*update) return false;
    auto done = updater->download_and_install(**update, [](uint64_t, uint64_t) {}, [] {});
    if (!done) return fail(done.error());
    return true;
  });
  if (!installed) return fail(installed.error());
  if (!*installed) return fail(installed->error());
  if (!**installed) return Json(nullptr);
  up::restart();
  // The restart ends this process; the call is never answered.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

CommandTable update_commands() {
  return {
      CommandDef{"check_update", RunsOn::Task, check_update},
      CommandDef{"install_update", RunsOn::Task, install_update},
  };
}

}  // namespace brenzo::commands
