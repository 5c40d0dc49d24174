#pragma once
// Inside the one-agent-per-folder guard (single_instance.hpp): the folder's socket, its few bytes
// of protocol, and the running agent's side of it.
#include <glib.h>
#include <sys/un.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace brenzo::app {

// A later start sends the request; the running agent answers once its window was shown, or says
// that it is on its way out (it shows no window then, and the later start waits to take over).
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown\n";
inline constexpr std::string_view kEndingAnswer = "ending\n";
// No message of either side is longer; a peer that sends more without a line end is dropped.
inline constexpr std::size_t kMaxMessage = 16;

// The socket's address in `folder`, which this process holds open as `dir`.
Result<sockaddr_un> socket_address(const std::string& folder, int dir);
// True when the process at the other end of the connected socket runs as our user.
bool peer_is_us(int fd);

// Holds the folder's lock for the life of the process and answers the socket from the default
// main context, without ever blocking it: non-blocking accept and reads, a few bytes per peer,
// a peer that says nothing in time dropped, and no thread of its own.
class InstanceServer {
 public:
  InstanceServer(Fd lock, Fd listener);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // `show` answers false when the agent is ending and shows nothing.
  void serve(std::function<bool()> show);
  // Closes the socket once the main loop no longer runs (nothing would answer it): a later start
  // finds no listener and waits for the lock instead of for an answer. The lock stays held.
  void stop_listening();

 private:
  struct Peer;
  static gboolean on_listener(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_listener_resumed(gpointer self);
  static gboolean on_peer(gint fd, GIOCondition condition, gpointer peer);
  static gboolean on_peer_timeout(gpointer peer);
  void watch_listener();
  void accept_pending();
  void take(Fd conn);
  bool read_request(Peer& peer);
  void drop(Peer* peer);

  Fd lock_;
  Fd listener_;
  guint listener_watch_ = 0;
  guint listener_pause_ = 0;
  std::function<bool()> show_;
  std::list<std::unique_ptr<Peer>> peers_;
};

}  // namespace brenzo::app
