// Claiming the data folder at start-up, and a later start's request to the agent that holds it.
// This runs before any thread, display or bus exists: a lock on a file and a Unix socket in the
// folder need none of them.
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/instance_server.hpp"

namespace brenzo::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a later start waits for the running agent, which may still be starting up itself.
constexpr milliseconds kAskBound{2000};
constexpr milliseconds kRetryPause{50};
constexpr int kBacklog = 8;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder, created when missing and tightened to 0700 like the queue does (best effort: a
// folder we cannot tighten may still take the files).
Result<Fd> open_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create the folder: " + ec.message());
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_text("cannot open the folder"));
  (void)::fchmod(dir.get(), 0700);
  return dir;
}

// The lock, or nothing when another process holds it.
Result<std::optional<Fd>> take_lock(int dir) {
  Fd fd(::openat(dir, kInstanceLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text("cannot open the lock file"));
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return std::optional<Fd>(std::move(fd));
  if (errno == EWOULDBLOCK) return std::optional<Fd>();
  return fail(errno_text("cannot lock the lock file"));
}

// Only the lock's holder gets here, so a socket file already there was left by an agent that
// has ended, and goes.
Result<Fd> listen_in(const std::string& folder, int dir) {
  auto addr = socket_address(folder, dir);
  if (!addr) return fail(addr.error());
  if (::unlinkat(dir, kInstanceSocketFile, 0) != 0 && errno != ENOENT) {
    return fail(errno_text("cannot remove the old socket"));
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return fail(errno_text("socket"));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail(errno_text("bind"));
  if (::listen(s.get(), kBacklog) != 0) return fail(errno_text("listen"));
  return s;
}

// Waits until the socket is readable or the deadline has passed; false at the deadline.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// One connection: the request, then the answer's line, all before the deadline.
Result<void> ask_once(const sockaddr_un& addr, Clock::time_point deadline) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return fail(errno_text("socket"));
  // Non-blocking, so a listener with a full backlog answers EAGAIN instead of holding us.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errno_text("connect"));
  }
  if (!peer_is_us(s.get())) return fail("the socket belongs to another user");
  const ssize_t sent = ::send(s.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(kShowRequest.size())) return fail(errno_text("send"));
  std::string got;
  while (got.find('\n') == std::string::npos) {
    if (!readable_before(s.get(), deadline)) return fail("no answer yet");
    char buf[kMaxMessage];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return fail(errno_text("recv"));
    if (n == 0) return fail("the connection was closed without an answer");
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kMaxMessage) return fail("an answer longer than any the agent gives");
  }
  if (std::string_view(got).substr(0, got.find('\n') + 1) != kShownAnswer) {
    return fail("an answer the agent never gives");
  }
  return {};
}

// Asks the agent holding the folder to show its window, retrying within the bound while it may
// not listen yet; answers the line that says how it went.
std::string ask_to_show(const std::string& folder, int dir) {
  const std::string head = "another agent already runs on the data folder " + folder + ": ";
  auto addr = socket_address(folder, dir);
  if (!addr) return head + "it could not be asked to show its window (" + addr.error() + ")";
  const auto deadline = Clock::now() + kAskBound;
  std::string last;
  for (;;) {
    auto asked = ask_once(*addr, deadline);
    if (asked) return head + "its window was shown";
    last = asked.error();
    if (Clock::now() + kRetryPause >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  return head + "it did not answer the request to show its window within 2 s (" + last + ")";
}

}  // namespace

void FolderClaim::serve(std::function<void()> show) {
  if (server) server->serve(std::move(show));
}

FolderClaim claim_data_folder(const std::string& folder) {
  using Kind = FolderClaim::Kind;
  auto unguarded = [&](const std::string& why) {
    return FolderClaim{Kind::Unguarded, "the data folder " + folder + " could not be locked (" + why +
                                            "); this agent runs without the guard against a second one", nullptr};
  };
  auto dir = open_folder(folder);
  if (!dir) return unguarded(dir.error());
  auto lock = take_lock(dir->get());
  if (!lock) return unguarded(lock.error());
  if (!*lock) return FolderClaim{Kind::Another, ask_to_show(folder, dir->get()), nullptr};

  FolderClaim claim{Kind::Ours, {}, nullptr};
  auto listener = listen_in(folder, dir->get());
  // The folder stays ours all the same; a later start then finds no one answering and ends.
  if (!listener) {
    claim.line = "a later start on the data folder " + folder + " cannot reach this agent: " + listener.error();
  }
  claim.server = std::make_shared<InstanceServer>(std::move(**lock), listener ? std::move(*listener) : Fd());
  return claim;
}

}  // namespace brenzo::app
