#pragma once
// Launch at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop).
// The agent never switches it on by itself: only the page's enable/disable do.
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/call.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::autostart {

struct Launcher {
  std::string app_name;                // the entry's Name and file name
  std::filesystem::path executable;    // what the entry starts
  std::vector<std::string> args;       // extra launch arguments
  std::filesystem::path autostart_dir; // the folder that holds the entry
};

// For this process: shell::this_executable() (the AppImage it runs from, else this executable);
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
Launcher launcher_for_this_process(const std::string& app_name, std::vector<std::string> args);

std::filesystem::path entry_path(const Launcher& l);
// The Exec= value: each argument quoted as the desktop entry format asks, so a path with
// blanks, quotes or % comes back as the same single argument.
std::string exec_line(const Launcher& l);

Result<void> enable(const Launcher& l);
Result<void> disable(const Launcher& l);  // no entry is no error
Result<bool> is_enabled(const Launcher& l);

bridge::CommandTable autostart_plugin_commands(Launcher l);

}  // namespace brenzo::plugins::autostart
