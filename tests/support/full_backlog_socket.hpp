#pragma once
// A Unix listening socket that stopped accepting and whose backlog is full: a bus or a server
// that is alive but wedged. Its backlog is as short as the kernel allows and is filled at once,
// so a further blocking connect() to it waits until shut() closes the listener, and then fails.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace brenzo::testing {

class FullBacklogSocket {
 public:
  // name: a file path, or "@" followed by an abstract socket name.
  explicit FullBacklogSocket(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    if (name[0] != '@') path_ = name;
    if (::listen(listener_, 0) != 0) return;
    // Connections nobody accepts, until the kernel refuses the next one for want of room.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        queued_.push_back(fd);
        continue;
      }
      const int err = errno;
      ::close(fd);
      full_ = err == EAGAIN;
      return;
    }
  }
  ~FullBacklogSocket() {
    shut();
    for (int fd : queued_) ::close(fd);
  }
  FullBacklogSocket(const FullBacklogSocket&) = delete;
  FullBacklogSocket& operator=(const FullBacklogSocket&) = delete;

  // True once the backlog is full: the next connect() would wait.
  bool ok() const { return full_; }

  // Closes the listener: a connect() waiting on it fails, and later ones are refused.
  void shut() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int listener_ = -1;
  std::string path_;
  std::vector<int> queued_;
  bool full_ = false;
};

}  // namespace brenzo::testing
