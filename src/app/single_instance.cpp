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

#include <algorithm>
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
// How long it waits for an agent that said it is on its way out to end: longer than the page's
// moment (4 s) and the last writes (the store, the queue: a few seconds at most) together.
constexpr milliseconds kEndingBound{15000};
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

// What one attempt to ask the agent holding the folder came to.
enum class Answer {
  Shown,         // it showed its window
  Ending,        // it is on its way out and shows nothing
  NotListening,  // nothing takes the connection: an agent past its main loop, or one that never listened
  Silent         // no answer yet (an agent busy, starting up, or writing its last files)
};

// How long one attempt waits for its answer, so that the lock is tried again often: an agent
// that ends while we wait leaves the folder to us at once.
constexpr milliseconds kAttemptBound{250};

// One connection: the request, then the answer's line, all before the deadline. `why` says what
// went wrong for the three answers that are not Shown or Ending.
Answer ask_once(const sockaddr_un& addr, Clock::time_point deadline, std::string& why) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return why = errno_text("socket"), Answer::Silent;
  // Non-blocking, so a listener with a full backlog answers EAGAIN instead of holding us.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const bool absent = errno == ECONNREFUSED || errno == ENOENT;
    why = errno_text("connect");
    return absent ? Answer::NotListening : Answer::Silent;
  }
  if (!peer_is_us(s.get())) return why = "the socket belongs to another user", Answer::Silent;
  const ssize_t sent = ::send(s.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(kShowRequest.size())) return why = errno_text("send"), Answer::Silent;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    if (!readable_before(s.get(), deadline)) return why = "no answer yet", Answer::Silent;
    char buf[kMaxMessage];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return why = errno_text("recv"), Answer::Silent;
    if (n == 0) return why = "the connection was closed without an answer", Answer::Silent;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kMaxMessage) return why = "an answer longer than any the agent gives", Answer::Silent;
  }
  const std::string_view line = std::string_view(got).substr(0, got.find('\n') + 1);
  if (line == kShownAnswer) return Answer::Shown;
  if (line == kEndingAnswer) return Answer::Ending;
  return why = "an answer the agent never gives", Answer::Silent;
}

// What became of a start that found the folder held.
struct Outcome {
  std::string line;        // for a start that ends
  bool shown = false;      // the holder showed its window
  std::optional<Fd> lock;  // for one that took the folder after all: the agent holding it ended
};

// Asks the agent holding the folder to show its window, retrying within the bound while it may
// not listen yet. An agent on its way out shows nothing; this start then waits for it to end and
// takes the folder. So does a holder that takes no connection at all: an agent listens a moment
// after it takes the lock, and stops the moment its main loop has ended. The lock is tried before
// every attempt and once more at the end, so an agent that ends at any moment leaves the folder
// to us. The holder is asked again and again until then, whatever it said before: when two starts
// wait for one ending agent, one of them takes the folder and the other is shown its window.
Outcome ask_to_show(const std::string& folder, int dir) {
  const std::string head = "another agent already runs on the data folder " + folder + ": ";
  auto addr = socket_address(folder, dir);
  const auto started = Clock::now();
  auto deadline = started + kAskBound;
  // Whether the holder is on its way out, as far as its last answer tells: it said so, or it said
  // so before and has stopped listening since.
  bool ending = false;
  std::string why = addr ? "" : addr.error();
  for (;;) {
    auto lock = take_lock(dir);
    if (!lock) return {head + "its lock could not be waited for (" + lock.error() + ")", false, std::nullopt};
    if (*lock) return {{}, false, std::move(*lock)};
    if (Clock::now() >= deadline) break;
    if (addr) {
      const Answer answer = ask_once(*addr, std::min(deadline, Clock::now() + kAttemptBound), why);
      if (answer == Answer::Shown) return {head + "its window was shown", true, std::nullopt};
      ending = answer == Answer::Ending || (answer == Answer::NotListening && ending);
      if (answer == Answer::Ending || answer == Answer::NotListening) {
        deadline = std::max(deadline, started + kEndingBound);
      }
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (ending) return {head + "it is ending and did not end within 15 s", false, std::nullopt};
  if (!addr) return {head + "it could not be asked to show its window (" + why + ")", false, std::nullopt};
  return {head + "it did not answer the request to show its window in time (" + why + ")", false, std::nullopt};
}

}  // namespace

void FolderClaim::serve(std::function<bool()> show) {
  if (server) server->serve(std::move(show));
}

void FolderClaim::stop_listening() {
  if (server) server->stop_listening();
}

FolderClaim claim_data_folder(const std::string& folder) {
  using Kind = FolderClaim::Kind;
  auto unguarded = [&](const std::string& why) {
    return FolderClaim{Kind::Unguarded,
                       "the data folder " + folder + " could not be locked (" + why +
                           "); this agent runs without the guard against a second one",
                       false, nullptr};
  };
  auto dir = open_folder(folder);
  if (!dir) return unguarded(dir.error());
  auto lock = take_lock(dir->get());
  if (!lock) return unguarded(lock.error());
  FolderClaim claim{Kind::Ours, {}, false, nullptr};
  if (!*lock) {
    auto outcome = ask_to_show(folder, dir->get());
    if (!outcome.lock) return FolderClaim{Kind::Another, outcome.line, outcome.shown, nullptr};
    *lock = std::move(outcome.lock);
    claim.line = "the agent that held the data folder " + folder + " has ended; this one takes over";
  }
  auto listener = listen_in(folder, dir->get());
  // The folder stays ours all the same; a later start then finds no one answering and ends.
  if (!listener) {
    claim.line += (claim.line.empty() ? "" : "; ") + std::string("a later start on the data folder ") + folder +
                  " cannot reach this agent: " + listener.error();
  }
  claim.server = std::make_shared<InstanceServer>(std::move(**lock), listener ? std::move(*listener) : Fd());
  return claim;
}

}  // namespace brenzo::app
