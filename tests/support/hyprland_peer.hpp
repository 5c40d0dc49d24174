/*
 * A thread started by the constructor accepts connections one at a time, records each request's
 * text, and acts on the mode and reply last given to answer(). requests() returns a copy of what
 * was recorded. A mutex guards the mode, the reply and the request list, which the test thread and
 * the serving thread share. The destructor writes a byte to a pipe to wake the thread's poll and
 * joins it, then closes the descriptors and removes the socket file.
 */
#pragma once
// A stand-in for the Hyprland compositor's command socket (the compositor is not packaged):
// it listens on $XDG_RUNTIME_DIR/hypr/<signature>/.socket.sock, reads one request per
// connection and, like the compositor, writes its reply and closes the connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenzo::tracker_test {

class FakeHyprland {
 public:
  enum class Mode {
    Reply,  // answer with reply()
    Close,  // read the request, close without a word
    Stall,  // read the request and keep the connection open, silent, until stopped
  };

  FakeHyprland(const std::string& runtime_dir, const std::string& signature) {
    const auto dir = std::filesystem::path(runtime_dir) / "hypr" / signature;
    std::filesystem::create_directories(dir);
    path_ = (dir / ".socket.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    // When the pipe cannot be made no thread starts, and listening() answers false.
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHyprland() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
  }
  FakeHyprland(const FakeHyprland&) = delete;
  FakeHyprland& operator=(const FakeHyprland&) = delete;

  bool listening() const { return listener_ >= 0 && thread_.joinable(); }

  void answer(Mode mode, std::string reply = {}) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = mode;
    reply_ = std::move(reply);
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  // A client record shaped like the compositor's "j/activewindow" reply.
  static std::string client_json(const std::string& cls, const std::string& title, int pid) {
    // Only the class, the title, their initial copies and the pid vary; every other field is
    // fixed.
    return R"({"address": "0x5581c0ffee00", "mapped": true, "hidden": false, "at": [12, 44], "size": [1896, 1024],)"
           R"( "workspace": {"id": 1, "name": "1"}, "floating": false, "pseudo": false, "monitor": 0,)"
           R"( "class": ")" + cls + R"(", "title": ")" + title + R"(", "initialClass": ")" + cls +
           R"(", "initialTitle": ")" + title + R"(", "pid": )" + std::to_string(pid) +
           R"(, "xwayland": false, "pinned": false, "fullscreen": 0, "fullscreenClient": 0, "grouped": [],)"
           R"( "tags": [], "swallowing": "0x0", "focusHistoryID": 0})";
  }

 private:
  void serve() {
    std::vector<int> stalled;
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A failed poll, such as one broken by a signal, is simply retried.
      if (::poll(p, 2, -1) < 0) continue;
      // The stop pipe is checked before the listener, so a connection still waiting when stop
      // arrives is never accepted.
      if (p[1].revents) break;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      pollfd in{conn, POLLIN, 0};
      // One read of at most 8192 bytes within 2 s: a client that sends nothing is recorded with an
      // empty request, and a longer request is recorded only in part.
      if (::poll(&in, 1, 2000) > 0) {
        char buf[8192];
        const auto n = ::read(conn, buf, sizeof buf);
        if (n > 0) request.assign(buf, static_cast<std::size_t>(n));
      }
      Mode mode;
      std::string reply;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(request);
        mode = mode_;
        reply = reply_;
      }
      // Stalled connections stay open until serve() ends, so their clients wait until the
      // destructor runs.
      if (mode == Mode::Stall) {
        stalled.push_back(conn);
        continue;
      }
      if (mode == Mode::Reply) (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
    for (int fd : stalled) ::close(fd);
  }

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  Mode mode_ = Mode::Reply;
  std::string reply_ = "{}";
  std::vector<std::string> requests_;
};

}  // namespace brenzo::tracker_test
