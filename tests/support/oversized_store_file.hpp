#pragma once
// Store files within the size limit on disk that would pass it many times over written out, and
// what reading one costs: for the store's tests (a generous bound on memory) and its benchmark.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace brenzo::testing {

// `open item,item,… close`, as long as it can be within `bytes`.
inline std::string filled_text(const std::string& open, const std::string& item, const std::string& close,
                               std::size_t bytes) {
  std::string out = open;
  out.reserve(bytes);
  while (out.size() + 1 + item.size() + close.size() <= bytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + close;
}

struct ChildRun {
  bool ok = false;  // the function answered true in a child that ended normally
  double seconds = 0;
  long peak_rise_kib = -1;  // how far the function raised the child's peak resident size
};

// Runs f in a child process of its own, so that nothing the caller did before counts in its
// peak resident size. The child shares the caller's stderr.
template <class F>
ChildRun run_in_child(F&& f) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    const auto t1 = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    const ChildRun r{ok, std::chrono::duration<double>(t1 - t0).count(), after.ru_maxrss - before.ru_maxrss};
    std::fflush(stderr);
    ::_exit(::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  ChildRun got;
  const bool read = pid > 0 && ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return got;
}

}  // namespace brenzo::testing
