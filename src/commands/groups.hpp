#pragma once
// Every command group of the bridge. Each group lives in its own file and answers its table.
#include "bridge/call.hpp"

namespace brenzo::commands {

// The bridge's names, as every command group uses them.
using bridge::CommandCall;
using bridge::CommandDef;
using bridge::CommandTable;
using bridge::Handler;
using bridge::TextHandler;
using bridge::Json;
using bridge::RunsOn;

CommandTable activity_commands();  // the eleven AppState commands
CommandTable token_commands();     // save/load/clear of the agent token
CommandTable device_commands();    // get_device_info, get_idle_time
CommandTable capture_commands();   // capture_screenshot
CommandTable update_commands();    // check_update, install_update
CommandTable window_commands();    // get_active_window

// All groups together, in the order they were added.
CommandTable all_commands();

}  // namespace brenzo::commands
