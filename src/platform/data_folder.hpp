#pragma once
// Where the agent keeps its data: the activity queue, the store file, the keychain's marker, the
// web view's data, and the lock and socket that keep one agent per folder. Every part asks here,
// so no two parts of one agent can ever disagree on it.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace brenzo {

inline constexpr const char* kAgentDataFolderName = "com.brenzo.desktop-agent";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. The XDG Base Directory rules
// call a relative value invalid and say to ignore it; taken as it is, it would follow the working
// directory, and two starts from two directories would be two agents on one keychain entry.
// A HOME that is not absolute gives way to the password database's home.
inline std::filesystem::path user_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw && pw->pw_dir && *pw->pw_dir == '/' ? pw->pw_dir : "/";
  }
  return std::filesystem::path(home) / ".local" / "share";
}

// The agent's own folder in it.
inline std::filesystem::path agent_data_folder() { return user_data_home() / kAgentDataFolderName; }

}  // namespace brenzo
