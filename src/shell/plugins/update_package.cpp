// The downloaded package on disk: written to a private file beside the executable as it
// arrives, checked there, and only then given the executable's mode and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/plugins/updater.hpp"

namespace brenzo::plugins::updater {
namespace fs = std::filesystem;

namespace {
std::string os_error() { return std::strerror(errno); }
}  // namespace

// mkostemp creates the file exclusively with mode 0600 and never follows a link in its
// place; the name starts with a dot so file managers do not show it.
Result<StagedFile> StagedFile::beside(const fs::path& target) {
  if (target.empty()) return fail("the executable to update could not be found");
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail("cannot write beside " + target.string() + ": " + os_error());
  return StagedFile(target, fs::path(tmpl), std::move(fd));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)), path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> StagedFile::truncate() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return fail("cannot write the update: " + os_error());
  }
  return {};
}

Result<void> StagedFile::append(const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_.get(), data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("cannot write the update: " + os_error());
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<MappedFile> StagedFile::contents() const {
  auto mapped = MappedFile::map(fd_.get());
  if (!mapped) return fail("cannot read the downloaded update: " + mapped.error());
  return mapped;
}

Result<void> StagedFile::install() {
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(fd_.get(), mode) != 0) return fail("cannot set the update's permissions: " + os_error());
  if (::fsync(fd_.get()) != 0) return fail("cannot flush the update: " + os_error());
  // One rename: the old executable stays whole until the new one is complete.
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail("cannot put the update in place: " + os_error());
  path_.clear();
  return {};
}

}  // namespace brenzo::plugins::updater
