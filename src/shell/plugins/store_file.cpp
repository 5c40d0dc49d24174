// Reading and writing one store file: the content as a JSON object, written through a
// temporary file and a rename, a file that cannot be read back moved aside.
#include "shell/plugins/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <variant>

#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/utc_stamp.hpp"

namespace brenzo::plugins::store {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::strerror(err); }

// The file as read: its bytes, or missing, or why it cannot serve as a store file.
struct FileText {
  bool missing = false;
  std::string text;
  std::string unusable;
};

const char* const kNotRegular = "is not a regular file";

// The file could not be read this time for a reason that is not its content: another process
// holds a lease on it, the disk failed a read, the process is out of descriptors. The same file
// may read fine a moment later, so it stays where it is and the store is not opened.
Result<FileText> not_now(const fs::path& file, int err) {
  return fail("could not read " + file.string() + ": " + os_error(err));
}

bool is_link(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Why the open failed. Only something else in the file's place is the file's fault: a socket,
// for one, cannot be opened at all. A symbolic link whose target is not there is no missing
// file: the user keeps the settings where it leads, on a volume perhaps not mounted yet, and an
// empty store would have its first save put a file of one key in the link's place.
Result<FileText> failed_open(const fs::path& file, int err) {
  FileText out;
  if (err == ENOENT && !is_link(file)) {
    out.missing = true;
    return out;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    out.unusable = kNotRegular;
    return out;
  }
  return not_now(file, err);
}

// The file's bytes. O_NONBLOCK so that a FIFO put in the file's place cannot hold the open, nor
// a lease that another process holds on the file.
Result<FileText> read_file(const fs::path& file, std::size_t max_bytes) {
  FileText out;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed_open(file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return not_now(file, errno);
  if (!S_ISREG(st.st_mode)) {
    out.unusable = kNotRegular;
    return out;
  }
  const std::string too_large = "is larger than " + size_text(max_bytes);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    out.unusable = too_large;
    return out;
  }
  out.text.reserve(static_cast<std::size_t>(st.st_size));  // the text costs its size, not up to twice
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return not_now(file, errno);
    if (n == 0) break;
    if (out.text.size() + static_cast<size_t>(n) > max_bytes) {  // grew while being read
      out.unusable = too_large;
      return out;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A broken file is kept for inspection under a new name; the store then starts empty,
// so one bad write never stops every later start from keeping its settings.
void move_aside(const fs::path& file, const std::string& why) {
  std::string base = file.filename().string() + ".corrupt-" + platform::utc_stamp();
  fs::path aside = file.parent_path() / base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    aside = file.parent_path() / (base + "-" + std::to_string(n));
  }
  if (::rename(file.c_str(), aside.c_str()) == 0) {
    std::fprintf(stderr, "[store] %s %s; moved it aside to %s and opened an empty store\n", file.c_str(),
                 why.c_str(), aside.filename().c_str());
  } else {
    std::fprintf(stderr, "[store] %s %s and could not be moved aside (%s); opened an empty store\n", file.c_str(),
                 why.c_str(), os_error(errno).c_str());
  }
}

constexpr std::size_t kMaxFileDepth = kMaxValueDepth + 1;

std::string depth_text() { return "nests deeper than " + std::to_string(kMaxFileDepth) + " levels"; }

std::string too_large_text(std::size_t max_bytes) { return "would be larger than " + size_text(max_bytes) + " written out"; }

// The object's members kept as a store's, each measured on the way.
std::variant<StoreContent, std::string> to_members(Json& data, std::size_t max_bytes) {
  StoreContent content;
  auto& object = data.get_ref<Json::object_t&>();
  content.members.reserve(object.size());
  for (auto& [key, value] : object) {
    auto kept = stored_value(key, std::move(value), max_bytes);
    if (!kept) return kept.error() == Oversize::Depth ? depth_text() : too_large_text(max_bytes);
    content.bytes += kept->bytes;
    if (content.bytes > max_bytes) return too_large_text(max_bytes);
    content.members.emplace(std::move(key), std::move(*kept));
  }
  return content;
}

// The content, or why the text cannot be a store's content. The text is looked over whole
// before anything is built of it, so a file refused costs about its own size in memory; one
// that passes is built by nlohmann's own tree builder, stopped at the first level too deep,
// in one pass without recursion however many containers the text holds (its callback parser
// looked over a container's members again each time one of them closed), then measured exactly.
std::variant<StoreContent, std::string> parse_store_text(const std::string& text, std::size_t max_bytes) {
  Json data;
  try {
    const TextOutline outline = outline_text(text, kMaxFileDepth);
    if (outline.too_deep) return depth_text();
    if (!outline.object) return std::string("does not hold a JSON object");
    if (outline.min_bytes > max_bytes) return too_large_text(max_bytes);
    json_detail::BoundedBuilder builder(data, kMaxFileDepth);
    if (!Json::sax_parse(text, &builder) || !data.is_object()) return std::string("cannot be read back as JSON");
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the bytes it read, which may be a token: give only the position.
    return "is not valid JSON (error at byte " + std::to_string(e.byte) + ")";
  } catch (const Json::out_of_range&) {
    return std::string("holds a number out of range");
  } catch (const Json::exception&) {
    return std::string("cannot be read back as JSON");
  }
  return to_members(data, max_bytes);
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

// As many links in a row as the kernel follows in a path.
constexpr int kMaxLinks = 40;

// The file a save replaces: the store file itself, or, when it is a symbolic link, the file at
// the end of its chain, a relative target taken from the folder of the link that holds it. A
// chain that ends nowhere is refused as a load refuses it: the target's volume may come back.
Result<fs::path> save_target(const fs::path& file) {
  fs::path at = file;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT && links == 0) return at;
      return fail(os_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (links == kMaxLinks) return fail(os_error(ELOOP));
    std::error_code ec;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return fail(ec.message());
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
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

Result<StoreContent> read_store_file(const fs::path& file, std::size_t max_bytes) {
  auto read = read_file(file, max_bytes);
  if (!read) return fail(read.error());
  if (read->missing) return StoreContent{};
  std::string why = std::move(read->unusable);
  if (why.empty()) {
    try {
      auto parsed = parse_store_text(read->text, max_bytes);
      if (auto* content = std::get_if<StoreContent>(&parsed)) return std::move(*content);
      why = std::get<std::string>(parsed);
    } catch (const std::bad_alloc&) {
      return fail("could not read " + file.string() + ": out of memory");
    }
  }
  move_aside(file, why);
  return StoreContent{};
}

// Temporary file beside the target, then rename: a reader sees the old file or the new
// one, never a half-written one, and a full disk leaves the old file in place. Through a
// symbolic link the file it leads to is replaced, in its own folder, and the link stays.
Result<void> write_store_file(const fs::path& file, const std::string& bytes) {
  auto dir_ok = make_private_dir(file.parent_path());
  if (!dir_ok) return dir_ok;
  auto target = save_target(file);
  if (!target) return fail("could not write " + file.string() + ": " + target.error());
  const fs::path dir = target->parent_path();
  std::string tmpl = (dir / ("." + target->filename().string() + ".tmp-XXXXXX")).string();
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
  if (::rename(tmpl.c_str(), target->c_str()) != 0) return failed(os_error(errno));
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) ::fsync(dirfd.get());  // the rename itself survives a crash; best effort
  return {};
}

// What nlohmann writes for the object with an indent of two: each member on its own line, its
// value continuing at that indent.
std::string render(const Entries& members, std::size_t bytes) {
  if (members.empty()) return "{}";
  std::string out;
  out.reserve(bytes);
  out += "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "  " : ",\n  ";
    append_json(out, Json(members[i].first));
    out += ": ";
    append_json(out, *members[i].second, 2, kMemberIndent);
  }
  out += "\n}";
  return out;
}

}  // namespace brenzo::plugins::store
