/*
 * Finds the file this process runs as. It reads the kernel's link for this executable, and answers
 * APPIMAGE instead only when runs_from_image accepts that pair of variables for this executable.
 */
#include "shell/self_executable.hpp"

#include <cstdlib>
#include <system_error>

namespace brenzo::shell {
namespace fs = std::filesystem;
namespace {

// Both paths resolved; compared name by name, so /tmp/app holds /tmp/app/x but not /tmp/app2/x.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (const auto& name : folder) {
    if (f == file.end() || *f != name) return false;
    ++f;
  }
  // There must be a name left over, so a folder does not lie inside itself: /tmp/app checked
  // against /tmp/app gives false.
  return f != file.end();
}

bool runs_from_image(const char* appimage, const char* appdir, const fs::path& self) {
  if (!appimage || !appdir || !fs::path(appimage).is_absolute() || !fs::path(appdir).is_absolute()) return false;
  std::error_code ec;
  const fs::path mount = fs::canonical(appdir, ec);
  if (ec) return false;
  const fs::path exe = fs::canonical(self, ec);
  return !ec && lies_inside(exe, mount);
}

}  // namespace

fs::path this_executable() {
  std::error_code ec;
  // On a read failure self stays empty, and that empty path is what comes back unless the image
  // checks pass.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const char* appimage = std::getenv("APPIMAGE");
  if (runs_from_image(appimage, std::getenv("APPDIR"), self)) return appimage;
  return self;
}

}  // namespace brenzo::shell
