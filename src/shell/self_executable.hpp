#pragma once
// Which file on disk this process is: what an update replaces (and start-up cleans up beside)
// and what the login entry starts.
#include <filesystem>

namespace brenzo::shell {

// The AppImage this process runs from, else this executable (/proc/self/exe; empty when that
// cannot be read). An AppImage's runtime sets APPIMAGE (the image) and APPDIR (where it is
// mounted) for the program inside, and whatever that program starts inherits both: a terminal
// or a launcher packaged as an AppImage hands its own down to us. So APPIMAGE counts only when
// it is absolute and this executable lies inside APPDIR (absolute), both paths resolved.
std::filesystem::path this_executable();

}  // namespace brenzo::shell
