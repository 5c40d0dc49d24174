// Reading and writing one store file: the content as a JSON object, written through a
// temporary file and a rename, a broken file moved aside.
#include "shell/plugins/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/fd.hpp"

namespace brenzo::plugins::store {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::strerror(err); }

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("could not read " + file.string() + ": " + os_error(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("could not read " + file.string() + ": " + os_error(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

std::string time_suffix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A broken file is kept for inspection under a new name; the store then starts empty,
// so one bad write never stops every later start from keeping its settings.
void move_aside(const fs::path& file, const std::string& why) {
  std::string base = file.filename().string() + ".corrupt-" + time_suffix();
  fs::path aside = file.parent_path() / base;
  for (int n = 2; fs::exists(aside) && n < 1000; ++n) aside = file.parent_path() / (base + "-" + std::to_string(n));
  if (::rename(file.c_str(), aside.c_str()) == 0) {
    std::fprintf(stderr, "[store] %s %s; moved it aside to %s and opened an empty store\n", file.c_str(),
                 why.c_str(), aside.filename().c_str());
  } else {
    std::fprintf(stderr, "[store] %s %s and could not be moved aside (%s); opened an empty store\n", file.c_str(),
                 why.c_str(), os_error(errno).c_str());
  }
}

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail("could not create " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("could not create " + dir.string() + ": " + os_error(errno));
  }
  return {};
}

Result<void> write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// The file's JSON object; an empty object for a missing file or one moved aside.
Result<Json> read_store_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return fail(text.error());
  if (!*text) return Json::object();
  Json parsed;
  try {
    parsed = Json::parse(**text);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the bytes it read, which may be a token: give only the position.
    move_aside(file, "is not valid JSON (error at byte " + std::to_string(e.byte) + ")");
    return Json::object();
  }
  if (!parsed.is_object()) {
    move_aside(file, "does not hold a JSON object");
    return Json::object();
  }
  return parsed;
}

// Temporary file beside the target, then rename: a reader sees the old file or the new
// one, never a half-written one, and a full disk leaves the old file in place.
Result<void> write_store_file(const fs::path& file, const std::string& bytes) {
  auto dir_ok = make_private_dir(file.parent_path());
  if (!dir_ok) return dir_ok;
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created 0600
  if (!fd) return fail("could not write " + file.string() + ": " + os_error(errno));
  auto failed = [&](const std::string& why) -> Result<void> {
    ::unlink(tmpl.c_str());
    return fail("could not write " + file.string() + ": " + why);
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed(os_error(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return failed(w.error());
  if (::fsync(fd.get()) != 0) return failed(os_error(errno));
  if (::close(fd.release()) != 0) return failed(os_error(errno));
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return failed(os_error(errno));
  Fd dirfd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) ::fsync(dirfd.get());  // the rename itself survives a crash; best effort
  return {};
}

std::string render(const Json& data) { return data.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace brenzo::plugins::store
