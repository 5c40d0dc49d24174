#pragma once
// An HTTP server on 127.0.0.1 for the updater's limits: each route answers its body one byte
// at a time with a pause between bytes, and may announce more bytes than it sends, breaking
// off at the end. Every route's time is bounded (body size x pause), and the server stops
// its connections when it goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenzo::testing {

class TrickleServer {
 public:
  struct Route {
    std::string body;
    std::chrono::milliseconds pause{0};  // between two bytes of the body
    size_t announced = 0;                // Content-Length; 0: the body's own size
  };

  explicit TrickleServer(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TrickleServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const bool parsed = sp1 != std::string::npos && sp2 != std::string::npos;
    const std::string path = parsed ? head.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      const Route& r = it->second;
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.announced ? r.announced : r.body.size()) +
                      "\r\nConnection: close\r\n\r\n");
      for (char byte : r.body) {
        if (stop_ || !send_all(c, std::string(1, byte))) break;
        std::this_thread::sleep_for(r.pause);
      }
    }
    ::close(c);
  }

  static bool send_all(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::map<std::string, Route> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, and it has ended before they are joined
};

}  // namespace brenzo::testing
