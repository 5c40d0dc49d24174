#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "device/device.hpp"

namespace brenzo::device {
namespace {

// Decodes one scalar value at text[i]; returns its byte length, or 0 when malformed.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the scalar value that ends just before position end (valid UTF-8 assumed).
std::size_t prev_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Far more than any host name file holds (255 characters of up to 4 bytes, and white space
// around them); a longer file is read only this far.
constexpr std::size_t kHostnameFileBound = 64 * 1024;

// The file's content, at most kHostnameFileBound bytes; nothing when it cannot be read (a
// directory, an I/O error). Non-blocking, so a FIFO in its place never holds the GUI thread.
std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string content(kHostnameFileBound, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < content.size()) {
    const auto n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  content.resize(got);
  return content;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_one(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    std::size_t n = decode_one(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = prev_start(text, end);
    if (decode_one(text, start, cp) != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  char32_t cp;
  for (std::size_t count = 0; count < max_chars && i < text.size(); ++count) {
    std::size_t n = decode_one(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::optional<std::string> name_from_source(std::optional<std::string_view> raw) {
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string choose_hostname(std::optional<std::string_view> computername, std::optional<std::string_view> hostname,
                            std::optional<std::string_view> hostname_file) {
  std::optional<std::string> name = name_from_source(computername);
  if (!name) name = name_from_source(hostname);
  if (!name) name = name_from_source(hostname_file);
  if (!name) return std::string(kFallbackHostname);
  return std::string(first_chars(*name, kMaxHostnameChars));
}

DeviceInfo get_device_info(const char* hostname_file) {
  // The file is only read when both variables yield nothing.
  std::optional<std::string> file;
  auto computername = env("COMPUTERNAME");
  auto hostname = env("HOSTNAME");
  if (!name_from_source(computername) && !name_from_source(hostname)) file = read_file(hostname_file);
  std::optional<std::string_view> file_view;
  if (file) file_view = *file;

  // What the program was built for, not what it runs on.
#if defined(__linux__)
  const char* os = "linux";
#else
#error "this agent is built for Linux only"
#endif
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "x86";
#else
  const char* arch = "unknown";
#endif
  return DeviceInfo{choose_hostname(computername, hostname, file_view), os, arch};
}

}  // namespace brenzo::device
