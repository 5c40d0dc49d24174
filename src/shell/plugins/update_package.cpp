// The downloaded package on disk: written to a private file beside the executable as it
// arrives, checked there, and only then given the executable's mode and renamed over it.
// The file is locked (flock) for as long as it is being written, which tells a download that is
// still running from one that a quit or a crash cut short.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "shell/plugins/updater.hpp"

namespace brenzo::plugins::updater {
namespace fs = std::filesystem;

namespace {

std::string os_error() { return std::strerror(errno); }

std::string staged_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

// What mkostemp puts in place of "XXXXXX": six letters or digits.
bool is_staged_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder still leads to the open file fd (a name, not a link to it).
bool still_named(int dir, const char* name, int fd) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(by_fd, by_name);
}

void lock(int fd) {
  // Where the file system cannot lock, a clean-up cannot lock the file either and leaves it.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Removes one staged file of a download that no longer runs: a regular file of ours, never a
// link, and only when no download holds its lock.
bool remove_if_abandoned(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(st, opened)) return false;
  // Unlinked while locked, so a download that starts now never sees its file go.
  return still_named(dir, name, fd.get()) && ::unlinkat(dir, name, 0) == 0;
}

}  // namespace

// mkostemp creates the file exclusively with mode 0600 and never follows a link in its
// place; the name starts with a dot so file managers do not show it. Another agent's clean-up
// may take the new file for a leftover in the moment before it is locked: its name then no
// longer leads to it, and another is made.
Result<StagedFile> StagedFile::beside(const fs::path& target) {
  if (target.empty()) return fail("the executable to update could not be found");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmpl = (target.parent_path() / (staged_prefix(target) + "XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return fail("cannot write beside " + target.string() + ": " + os_error());
    lock(fd.get());
    if (still_named(AT_FDCWD, tmpl.c_str(), fd.get())) return StagedFile(target, fs::path(tmpl), std::move(fd));
  }
  return fail("cannot write beside " + target.string() + ": the download's file was removed as it was made");
}

size_t remove_abandoned_downloads(const fs::path& executable) {
  if (executable.empty()) return 0;
  const fs::path folder = executable.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  const std::string prefix = staged_prefix(executable);
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_staged_name(name, prefix) && remove_if_abandoned(dir.get(), name.c_str())) ++removed;
  }
  return removed;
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
