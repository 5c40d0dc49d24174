// The running agent's side of the data folder's socket. Everything here runs on the GUI thread,
// from the default main context: a request to show the window is answered in the same iteration
// that reads it, and nothing waits on a peer.
#include "app/instance_server.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/single_instance.hpp"

namespace brenzo::app {
namespace {

// A peer has this long to send its request; a later start sends it as soon as it connects.
constexpr guint kPeerTimeoutMs = 1000;
// Connections served at once; more are closed as they arrive, so no peer can use up our files.
constexpr std::size_t kMaxPeers = 8;
// Accepted per wake-up, so a flood of connections cannot hold the main loop.
constexpr int kAcceptsPerWake = 16;
// After accept failed for want of files, the socket rests this long instead of waking the loop
// again at once.
constexpr guint kAcceptPauseMs = 1000;

}  // namespace

Result<sockaddr_un> socket_address(const std::string& folder, int dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/" + kInstanceSocketFile;
  // sun_path takes 107 bytes and the NUL; a longer folder is named through this process's open
  // handle on it, which is short whatever the folder's own path.
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir) + "/" + kInstanceSocketFile;
  if (path.size() >= sizeof addr.sun_path) return fail("the socket's path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

struct InstanceServer::Peer {
  InstanceServer* owner;
  Fd fd;
  guint watch = 0;
  guint timer = 0;
  std::string got;
};

InstanceServer::InstanceServer(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}

InstanceServer::~InstanceServer() {
  if (listener_watch_) g_source_remove(listener_watch_);
  if (listener_pause_) g_source_remove(listener_pause_);
  while (!peers_.empty()) drop(peers_.front().get());
}

void InstanceServer::serve(std::function<bool()> show) {
  show_ = std::move(show);
  if (listener_ && !listener_watch_ && !listener_pause_) watch_listener();
}

void InstanceServer::stop_listening() {
  if (listener_watch_) g_source_remove(listener_watch_);
  if (listener_pause_) g_source_remove(listener_pause_);
  listener_watch_ = listener_pause_ = 0;
  while (!peers_.empty()) drop(peers_.front().get());
  listener_ = Fd();
}

void InstanceServer::watch_listener() { listener_watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, on_listener, this); }

gboolean InstanceServer::on_listener(gint, GIOCondition, gpointer self) {
  static_cast<InstanceServer*>(self)->accept_pending();
  return G_SOURCE_CONTINUE;
}

gboolean InstanceServer::on_listener_resumed(gpointer self) {
  auto* server = static_cast<InstanceServer*>(self);
  server->listener_pause_ = 0;
  server->watch_listener();
  return G_SOURCE_REMOVE;
}

void InstanceServer::accept_pending() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn) {
      take(std::move(conn));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Out of files (or worse): the pending connection stays and would wake the loop at once.
    g_source_remove(listener_watch_);
    listener_watch_ = 0;
    listener_pause_ = g_timeout_add(kAcceptPauseMs, on_listener_resumed, this);
    return;
  }
}

void InstanceServer::take(Fd conn) {
  if (peers_.size() >= kMaxPeers || !peer_is_us(conn.get())) return;  // closed here
  auto& peer = *peers_.emplace_back(std::make_unique<Peer>(Peer{this, std::move(conn), 0, 0, {}}));
  const auto conditions = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  peer.watch = g_unix_fd_add(peer.fd.get(), conditions, on_peer, &peer);
  peer.timer = g_timeout_add(kPeerTimeoutMs, on_peer_timeout, &peer);
}

gboolean InstanceServer::on_peer(gint, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  if (!peer->owner->read_request(*peer)) return G_SOURCE_CONTINUE;
  peer->watch = 0;  // removed by the return below
  peer->owner->drop(peer);
  return G_SOURCE_REMOVE;
}

gboolean InstanceServer::on_peer_timeout(gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  peer->timer = 0;  // removed by the return below
  peer->owner->drop(peer);
  return G_SOURCE_REMOVE;
}

// Reads what the peer has sent so far; true when the peer is done with (answered or refused).
bool InstanceServer::read_request(Peer& peer) {
  for (;;) {
    char buf[kMaxMessage];
    const ssize_t n = ::recv(peer.fd.get(), buf, kMaxMessage - peer.got.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;  // ended before a whole request
    peer.got.append(buf, static_cast<std::size_t>(n));
    const auto end = peer.got.find('\n');
    if (end == std::string::npos) {
      if (peer.got.size() >= kMaxMessage) return true;  // longer than any request
      continue;
    }
    if (std::string_view(peer.got).substr(0, end + 1) == kShowRequest) {
      const std::string_view answer = !show_ || show_() ? kShownAnswer : kEndingAnswer;
      // A few bytes into a fresh connection's empty buffer: this never waits. A peer that has
      // gone already only misses the answer.
      (void)::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
  }
}

void InstanceServer::drop(Peer* peer) {
  if (peer->watch) g_source_remove(peer->watch);
  if (peer->timer) g_source_remove(peer->timer);
  peers_.remove_if([peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

}  // namespace brenzo::app
