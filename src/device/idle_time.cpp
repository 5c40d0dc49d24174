#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <limits>

#include "device/device.hpp"
#include "platform/fd.hpp"

extern char** environ;

namespace brenzo::device {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A pollable handle on the child's exit where the kernel has one; -1 otherwise.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return Fd();
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for the child to finish by itself before the deadline. Returns its wait status, or
// nothing when the deadline passed first.
std::optional<int> wait_until(pid_t pid, const Fd& pidfd, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to reap any more
    int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, 10) * 1000));
    }
  }
}

}  // namespace

uint32_t idle_seconds_from_output(std::string_view stdout_text) {
  // Invalid bytes would decode to U+FFFD, which is neither blank nor a digit, so such output
  // can never be a number: no need to decode it.
  if (!is_valid_utf8(stdout_text)) return 0;
  std::string_view t = trim_unicode_whitespace(stdout_text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t ms = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;  // above the u64 range
  uint64_t seconds = ms / 1000;
  return seconds > kMaxIdleSeconds ? kMaxIdleSeconds : static_cast<uint32_t>(seconds);
}

ProbeOutput run_probe(const char* program, std::chrono::milliseconds timeout) {
  ProbeOutput out;
  const auto deadline = Clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a timed-out helper is ended together with anything it started
  // (a wrapper script's children would otherwise keep running and keep our pipe open).
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program, &sa.actions, &sa.attr, argv, environ) != 0) return out;
  write_end.reset();
  Fd pidfd = open_pidfd(pid);

  bool timed_out = false;
  char buf[4096];
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) { timed_out = true; break; }
    pollfd p{read_end.get(), POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { timed_out = r == 0; if (r < 0) timed_out = true; break; }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of stream (or a read error: nothing more will come)
    out.stdout_text.append(buf, static_cast<std::size_t>(n));
  }

  std::optional<int> status;
  if (!timed_out) status = wait_until(pid, pidfd, deadline);
  if (!status) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "[device] %s did not finish within %lld ms; stopped it\n", program,
                 static_cast<long long>(timeout.count()));
    out.stdout_text.clear();
    return out;
  }
  out.ran_ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!out.ran_ok) out.stdout_text.clear();
  return out;
}

uint32_t get_idle_time(std::chrono::milliseconds timeout) {
  ProbeOutput probe = run_probe("xprintidle", timeout);
  if (!probe.ran_ok) return 0;
  return idle_seconds_from_output(probe.stdout_text);
}

}  // namespace brenzo::device
