#include "tracker/hyprland.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "tracker/text.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::tracker {
namespace {

// The compositor answers at once; a peer that stalls must not hold the sample up.
constexpr auto kSocketBound = std::chrono::seconds(2);
// A reply describing one client is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxReply = 1 << 20;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events, or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> hyprland_socket_path() {
  const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (sig == nullptr || !text::is_valid_utf8(sig)) return std::nullopt;
  std::string runtime_dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    runtime_dir = xdg;
  } else {
    const char* uid = std::getenv("UID");
    if (uid == nullptr) return std::nullopt;
    runtime_dir = std::string("/run/user/") + uid;
  }
  const std::string instance_dir = runtime_dir + "/hypr/" + sig;
  if (!is_directory(instance_dir)) return std::nullopt;
  return instance_dir + "/.socket.sock";
}

Result<std::optional<HyprlandClient>> parse_hyprland_active_window(std::string_view reply) {
  const auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("reply is not a JSON object");
  if (j.empty()) return std::optional<HyprlandClient>();  // "{}": no client has the focus
  const auto cls = j.find("class");
  const auto title = j.find("title");
  const auto pid = j.find("pid");
  if (cls == j.end() || !cls->is_string() || title == j.end() || !title->is_string()) {
    return fail("reply lacks class or title");
  }
  if (pid == j.end() || !pid->is_number_integer()) return fail("reply lacks pid");
  // The compositor's pid is a signed 32-bit number; -1 marks a client without one.
  const bool fits = pid->is_number_unsigned()
                        ? pid->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                        : pid->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                              pid->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!fits) return fail("pid out of range");
  const auto pid_value = static_cast<int32_t>(pid->get<int64_t>());
  return std::optional<HyprlandClient>(
      HyprlandClient{cls->get<std::string>(), title->get<std::string>(), pid_value});
}

Result<std::string> hyprland_request(const std::string& socket_path, std::string_view request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(std::string("socket: ") + std::strerror(errno));
  const auto deadline = Clock::now() + kSocketBound;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(std::string("connect: ") + std::strerror(errno));
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail("connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail("connect failed");
  }

  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail("send timed out");
    const auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[8192];
  for (;;) {
    if (!wait_ready(fd.get(), POLLIN, deadline)) return fail("reply timed out");
    const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) break;  // the compositor closes the connection after its reply
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReply) return fail("reply too large");
  }
  return reply;
}

std::optional<WindowInfo> hyprland_active_window() {
  const auto path = hyprland_socket_path();
  if (!path) return std::nullopt;
  const auto reply = hyprland_request(*path, "j/activewindow");
  if (!reply) return std::nullopt;
  const auto client = parse_hyprland_active_window(*reply);
  if (!client || !client->has_value()) return std::nullopt;
  const auto& c = **client;
  if (c.pid < 0) return std::nullopt;
  return WindowInfo{c.title, c.class_name};
}

}  // namespace brenzo::tracker
