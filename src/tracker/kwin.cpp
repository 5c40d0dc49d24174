#include "tracker/kwin.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/dbus_ptr.hpp"
#include "tracker/session_bus.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::tracker {
namespace {

using Clock = std::chrono::steady_clock;

// Unloading must happen even after the wait ran out, so this much of the step's bound is kept for it.
constexpr std::chrono::milliseconds kUnloadReserve{500};

using dbus::Connection;
using dbus::Error;
using dbus::Message;

// The script file lives only as long as the query.
class TempScript {
 public:
  static Result<TempScript> write(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/brenzotrak-kwin-XXXXXX.js";
    // mkstemps creates the file readable by its owner only.
    const int fd = ::mkstemps(path.data(), 3);
    if (fd < 0) return fail(std::string("script file: ") + std::strerror(errno));
    TempScript script(path);
    std::size_t done = 0;
    while (done < content.size()) {
      const auto n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return fail(std::string("script file: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(std::string("script file: ") + std::strerror(errno));
    return script;
  }
  TempScript(TempScript&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempScript& operator=(TempScript&&) = delete;
  ~TempScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempScript(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

Result<Message> call(DBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                     int timeout_ms, std::initializer_list<const char*> string_args = {}) {
  Message msg(dbus_message_new_method_call(dest, path, iface, method));
  if (!msg) return fail("out of memory");
  for (const char* arg : string_args) {
    if (!dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) return fail("out of memory");
  }
  if (timeout_ms <= 0) return fail(std::string(method) + ": timed out");
  Error err;
  Message reply(dbus_connection_send_with_reply_and_block(c, msg.get(), timeout_ms, err.get()));
  if (err.set() || !reply) return fail(std::string(method) + ": " + err.text());
  return reply;
}

Result<std::string> string_reply(DBusMessage* reply) {
  Error err;
  const char* s = nullptr;
  if (!dbus_message_get_args(reply, err.get(), DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID)) return fail(err.text());
  return std::string(s);
}

Result<std::string> kwin_owner(DBusConnection* c, Clock::time_point deadline) {
  const char* name = "org.kde.KWin";
  auto reply = call(c, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner", remaining_ms(deadline), {name});
  if (!reply) return fail(reply.error());
  return string_reply(reply->get());
}

Result<int32_t> load_script(DBusConnection* c, const std::string& file, const std::string& plugin,
                            Clock::time_point deadline) {
  auto reply = call(c, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", remaining_ms(deadline),
                    {file.c_str(), plugin.c_str()});
  if (!reply) return fail(reply.error());
  Error err;
  dbus_int32_t id = -1;
  if (!dbus_message_get_args(reply->get(), err.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID)) {
    return fail(err.text());
  }
  if (id < 0) return fail("loadScript refused the script");
  return id;
}

Result<void> run_script(DBusConnection* c, int32_t id, bool plasma5, Clock::time_point deadline) {
  // Plasma 5 exports each loaded script at /<id>, Plasma 6 at /Scripting/Script<id>.
  const std::string path = plasma5 ? "/" + std::to_string(id) : "/Scripting/Script" + std::to_string(id);
  auto r = call(c, "org.kde.KWin", path.c_str(), "org.kde.kwin.Script", "run", remaining_ms(deadline));
  if (!r) return fail(r.error());
  return {};
}

void unload_script(DBusConnection* c, const std::string& plugin, Clock::time_point end) {
  (void)call(c, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", remaining_ms(end),
             {plugin.c_str()});
}

void answer(DBusConnection* c, DBusMessage* m, const char* error_name) {
  if (dbus_message_get_no_reply(m)) return;
  Message reply(error_name ? dbus_message_new_error(m, error_name, "not accepted")
                           : dbus_message_new_method_return(m));
  if (reply) dbus_connection_send(c, reply.get(), nullptr);
}

// One incoming message: the report when it is one from KWin itself.
std::optional<Result<KWinWindow>> handle(DBusConnection* c, DBusMessage* m, const std::string& owner) {
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return std::nullopt;
  const char* sender = dbus_message_get_sender(m);
  const bool ours = dbus_message_has_path(m, kKWinReportPath) && dbus_message_has_interface(m, kKWinReportInterface);
  // Anyone on the bus can call us; only KWin's own connection may answer for KWin.
  if (!ours || sender == nullptr || owner != sender) {
    answer(c, m, DBUS_ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  const bool report = dbus_message_has_member(m, "Report");
  if (!report && !dbus_message_has_member(m, "Fail")) {
    answer(c, m, DBUS_ERROR_UNKNOWN_METHOD);
    return std::nullopt;
  }
  auto text = string_reply(m);
  answer(c, m, nullptr);
  if (!text) return Result<KWinWindow>(fail("report: " + text.error()));
  if (!report) return Result<KWinWindow>(fail(*text));
  return parse_kwin_window(*text);
}

Result<KWinWindow> wait_for_report(DBusConnection* c, const std::string& owner, Clock::time_point deadline) {
  for (;;) {
    while (Message m{dbus_connection_pop_message(c)}) {
      if (auto result = handle(c, m.get(), owner)) return std::move(*result);
    }
    const int ms = remaining_ms(deadline);
    if (ms == 0) return fail("no report from KWin in time");
    if (!dbus_connection_read_write(c, ms)) return fail("session bus disconnected");
  }
}

// A private connection to the session bus, through the handshake and registered by the deadline.
// libdbus's own registration waits for a bus that never finishes the handshake without a bound.
Result<Connection> connect_session_bus(Clock::time_point deadline) {
  auto opened = open_session_bus(deadline);
  if (!opened) return fail(opened.error());
  Connection c = std::move(*opened);
  while (!dbus_connection_get_is_authenticated(c.get())) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return fail("session bus: no handshake in time");
    if (!dbus_connection_read_write(c.get(), ms)) return fail("session bus: disconnected");
  }
  auto hello = call(c.get(), DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello", remaining_ms(deadline));
  if (!hello) return fail("session bus: " + hello.error());
  auto unique = string_reply(hello->get());
  if (!unique) return fail("session bus: " + unique.error());
  if (!dbus_bus_set_unique_name(c.get(), unique->c_str())) return fail("out of memory");
  return c;
}

std::string plugin_name() {
  static std::atomic<unsigned> counter{0};
  return "brenzotrak-active-window-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

Result<KWinWindow> parse_kwin_window(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("report is not a JSON object");
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  auto number = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? &*it : nullptr;
  };
  const auto *id = text("id"), *title = text("title"), *cls = text("class_name");
  const auto *x = number("x"), *y = number("y"), *w = number("width"), *h = number("height");
  const auto pid = j.find("pid");
  if (!id || !title || !cls || !x || !y || !w || !h) return fail("report is not a window record");
  if (pid == j.end() || !pid->is_number_unsigned() || pid->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return fail("report has no valid pid");
  }
  return KWinWindow{id->get<std::string>(),  title->get<std::string>(),    cls->get<std::string>(),
                    pid->get<uint32_t>(),    x->get<double>(),            y->get<double>(),
                    w->get<double>(),        h->get<double>()};
}

std::string kwin_script(bool plasma5, std::string_view service) {
  const std::string target = nlohmann::json(std::string(service)).dump() + ", " +
                             nlohmann::json(kKWinReportPath).dump() + ", " +
                             nlohmann::json(kKWinReportInterface).dump();
  std::string s;
  s += "(function () {\n";
  // Plasma 5 hands some properties over as byte arrays; they are UTF-8 text.
  s += "  function text(v) {\n";
  s += "    if (v === undefined || v === null) return \"\";\n";
  s += "    if (typeof v === \"string\") return v;\n";
  s += "    if (v instanceof ArrayBuffer) {\n";
  s += "      var a = new Uint8Array(v), s = \"\";\n";
  s += "      for (var i = 0; i < a.length; i++) s += String.fromCharCode(a[i]);\n";
  s += "      try { return decodeURIComponent(escape(s)); } catch (e) { return s; }\n";
  s += "    }\n";
  s += "    return String(v);\n";
  s += "  }\n";
  s += std::string("  var w = workspace.") + (plasma5 ? "activeClient" : "activeWindow") + ";\n";
  s += "  if (!w) { callDBus(" + target + ", \"Fail\", \"No active window\"); return; }\n";
  s += "  var g = w.frameGeometry;\n";
  s += "  callDBus(" + target + ", \"Report\", JSON.stringify({\n";
  s += "    id: text(w.internalId), title: text(w.caption), class_name: text(w.resourceClass),\n";
  s += "    pid: w.pid, x: g.x, y: g.y, width: g.width, height: g.height\n";
  s += "  }));\n";
  s += "})();\n";
  return s;
}

Result<KWinWindow> kwin_query(bool plasma5, std::chrono::milliseconds bound) {
  // Everything, the connection and the unload included, ends by `end`; the work before the
  // unload by `deadline`.
  const auto end = Clock::now() + bound;
  const auto deadline = end - std::min(kUnloadReserve, bound / 2);
  auto connected = connect_session_bus(deadline);
  if (!connected) return fail(connected.error());
  DBusConnection* c = connected->get();
  const char* unique = dbus_bus_get_unique_name(c);
  if (unique == nullptr) return fail("session bus: no unique name");

  auto owner = kwin_owner(c, deadline);
  if (!owner) return fail(owner.error());
  auto script = TempScript::write(kwin_script(plasma5, unique));
  if (!script) return fail(script.error());
  const std::string plugin = plugin_name();
  auto id = load_script(c, script->path(), plugin, deadline);
  if (!id) {
    unload_script(c, plugin, end);  // a timed-out load may still have happened
    return fail(id.error());
  }
  Result<KWinWindow> result = run_script(c, *id, plasma5, deadline).and_then([&] {
    return wait_for_report(c, *owner, deadline);
  });
  unload_script(c, plugin, end);
  return result;
}

std::optional<WindowInfo> kwin_active_window() {
  const char* version = std::getenv("KDE_SESSION_VERSION");
  const bool plasma5 = version != nullptr && std::string_view(version) == "5";
  auto w = kwin_query(plasma5, std::chrono::seconds(5));
  if (!w) return std::nullopt;
  return WindowInfo{std::move(w->title), std::move(w->class_name)};
}

}  // namespace brenzo::tracker
