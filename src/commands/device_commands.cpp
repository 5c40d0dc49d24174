// get_device_info and get_idle_time: answered within the call, take no argument (whatever is
// sent is ignored) and never fail.
#include "commands/groups.hpp"
#include "device/device.hpp"

namespace brenzo::commands {
namespace {

Result<Json> get_device_info(const CommandCall&) {
  auto info = device::get_device_info();
  Json out = Json::object();
  out["hostname"] = info.hostname;
  out["os"] = info.os;
  out["arch"] = info.arch;
  return out;
}

// Blocks the GUI thread for at most the probe's bound (device::kIdleProbeTimeout).
Result<Json> get_idle_time(const CommandCall&) { return Json(device::get_idle_time()); }

}  // namespace

CommandTable device_commands() {
  return {
      CommandDef{"get_device_info", RunsOn::Call, get_device_info},
      CommandDef{"get_idle_time", RunsOn::Call, get_idle_time},
  };
}

}  // namespace brenzo::commands
