#include "tracker/session_bus.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace brenzo::tracker {
namespace {

using Clock = std::chrono::steady_clock;
using dbus::Connection;
using dbus::Error;

bool uses_autolaunch(const char* address) {
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  Error err;
  if (!dbus_parse_address(address, &entries, &count, err.get())) return false;  // opening it fails instead
  bool autolaunch = false;
  for (int i = 0; i < count; ++i) {
    autolaunch = autolaunch || std::string_view(dbus_address_entry_get_method(entries[i])) == "autolaunch";
  }
  dbus_address_entries_free(entries);
  return autolaunch;
}

Result<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    if (uses_autolaunch(env)) return fail("session bus: an autolaunch address is not used");
    return std::string(env);
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  const std::string socket = std::string(runtime_dir != nullptr ? runtime_dir : "") + "/bus";
  if (runtime_dir == nullptr || *runtime_dir == '\0' || ::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return fail("session bus: none in this session");
  }
  std::unique_ptr<char, decltype(&dbus_free)> escaped(dbus_address_escape_value(socket.c_str()), &dbus_free);
  if (!escaped) return fail("out of memory");
  return "unix:path=" + std::string(escaped.get());
}

Result<Connection> open_private(const std::string& address) {
  Error err;
  Connection c(dbus_connection_open_private(address.c_str(), err.get()));
  if (!c) return fail("session bus: " + err.text());
  // A private connection must never take the process down when the bus goes away.
  dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
  return c;
}

// libdbus connects its socket with a blocking connect(), which has no bound: on a bus socket
// that no longer accepts and whose backlog is full, it waits until the bus takes the connection
// or goes away. libdbus cannot be handed a socket we connected ourselves, so connections are
// opened here instead, on one thread of our own, one after another, and a query waits for its
// own only until its deadline. A wedged bus then holds this one thread, never one per query,
// and the thread leaves as soon as nobody waits for a connection any more.
class Opener {
 public:
  // Never destroyed: its thread may still be in connect() when the process ends.
  static Opener& instance() {
    static Opener* const opener = new Opener;
    return *opener;
  }

  Result<Connection> open(std::string address, Clock::time_point deadline) {
    auto request = std::make_shared<Request>();
    request->address = std::move(address);
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(request);
    if (!running_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        queue_.pop_back();
        return fail(std::string("session bus: ") + e.what());
      }
      running_ = true;
    }
    if (!done_.wait_until(lock, deadline, [&] { return request->result.has_value(); })) {
      // Not begun yet: it never will be. Under way: its connection is closed when it comes.
      request->abandoned = true;
      std::erase(queue_, request);
      return fail("session bus: not connected in time");
    }
    return std::move(*request->result);
  }

 private:
  struct Request {
    std::string address;
    std::optional<Result<Connection>> result;
    bool abandoned = false;
  };

  void run() {
    for (;;) {
      std::shared_ptr<Request> request;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      Result<Connection> connection = fail("session bus: not opened");
      try {
        connection = open_private(request->address);
      } catch (const std::exception& e) {
        connection = fail(std::string("session bus: ") + e.what());
      }
      // Declared after the connection, so an abandoned one is closed outside the lock.
      std::lock_guard<std::mutex> lock(mu_);
      if (request->abandoned) continue;
      request->result = std::move(connection);
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool running_ = false;
};

}  // namespace

Result<Connection> open_session_bus(Clock::time_point deadline) {
  auto address = session_bus_address();
  if (!address) return fail(address.error());
  return Opener::instance().open(std::move(*address), deadline);
}

}  // namespace brenzo::tracker
