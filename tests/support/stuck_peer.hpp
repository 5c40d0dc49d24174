#pragma once
// A Unix socket peer that takes every connection and then never answers: an X server or a
// session bus that stopped working. `greet` may talk first on each connection (answer a
// handshake, say); after it the connection is held open, unread and unanswered, until
// hang_up() or the peer's end, when a client blocked on it sees the connection close.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenzo::testing {

class StuckPeer {
 public:
  // name: a file path, or "@" followed by an abstract socket name.
  explicit StuckPeer(const std::string& name, std::function<void(int fd)> greet = {}) : greet_(std::move(greet)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 512) != 0) return;
    if (name[0] != '@') path_ = name;
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~StuckPeer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    hang_up();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StuckPeer(const StuckPeer&) = delete;
  StuckPeer& operator=(const StuckPeer&) = delete;

  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

  // Closes every connection taken so far.
  void hang_up() {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

  // Polls until `n` connections were taken, at most `limit`.
  bool wait_for_connections(int n, std::chrono::seconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; accepted_ < n;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (greet_) greet_(fd);
      {
        std::lock_guard<std::mutex> l(mu_);
        held_.push_back(fd);
      }
      ++accepted_;
    }
  }

  std::function<void(int)> greet_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace brenzo::testing
