#pragma once
// Small helpers shared by the token vault and store tests: private temp dirs, files,
// the secret-tool command line, and the vault's own stderr lines.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brenzo::testing {

// A directory of its own for one test, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenzo-vault-test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a shell command line and answers its stdout and exit status.
struct CommandOutput {
  std::string out;
  int status = -1;
};
inline CommandOutput run_shell(const std::string& line) {
  CommandOutput r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// While it lives, the process has no file descriptor to spare: the next open fails with
// EMFILE, as in a process that has run out of them.
class NoFreeFileDescriptor {
 public:
  NoFreeFileDescriptor() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) std::abort();
    const int lowest_free = ::dup(2);
    if (lowest_free < 0) std::abort();
    ::close(lowest_free);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) std::abort();
  }
  ~NoFreeFileDescriptor() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  NoFreeFileDescriptor(const NoFreeFileDescriptor&) = delete;
  NoFreeFileDescriptor& operator=(const NoFreeFileDescriptor&) = delete;

 private:
  rlimit old_{};
};

// The lines of captured stderr that start with the prefix (libraries may add their own).
inline std::vector<std::string> lines_with_prefix(const std::string& captured, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace brenzo::testing
