/*
 * The constructor spawns Xvfb with the write end of a pipe as its descriptor 3. It reads the
 * display number the server writes there and points DISPLAY at it. The destructor puts back the
 * earlier DISPLAY and ends the server. ok() stays false when the spawn fails or no full line
 * arrives within 15 seconds, and DISPLAY is then left as it was.
 */
#pragma once
// A private Xvfb for one test: started on a free display (chosen by the server through
// -displayfd), DISPLAY pointed at it while the object lives, stopped and reaped afterwards.
// Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace capture_test {

class PrivateXvfb {
 public:
  explicit PrivateXvfb(const std::string& screen = "1920x1080x24") {
    const char* old = std::getenv("DISPLAY");
    if (old) saved_display_ = old;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 gives Xvfb a copy at 3, the number that "-displayfd 3" names, and that copy does not
    // carry close-on-exec; both pipe ends themselves were opened O_CLOEXEC and close at exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                          "-noreset", "-auth", "/dev/null", nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Reads until a newline ends the number, for example "1\n" gives display ":1"; a server that
    // never writes is waited for at most 15 seconds.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return;
    display_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  ~PrivateXvfb() {
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
    // DISPLAY is restored before this return, so it is reset even when no server was started.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 100 polls 50 ms apart before SIGKILL and a blocking wait reap the server.
    for (int i = 0; i < 100; ++i) {  // up to ~5 s, then force it
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> saved_display_;
};

}  // namespace capture_test
