#include "shell/desktop_theme.hpp"

#include <dbus/dbus.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/dbus_ptr.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::shell {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// A portal that is activatable but slow to start gets this long for its first answer.
constexpr int kReadTimeoutMs = 5000;
// How long the listening thread waits for traffic before it looks at the stop flag again.
constexpr int kPollMs = 200;

using dbus::Connection;
using dbus::Error;
using dbus::Message;

// The setting's value sits in a variant; the older Read call wraps it in a second one.
std::optional<std::uint32_t> read_number(DBusMessageIter* it) {
  for (int depth = 0; depth < 4; ++depth) {
    const int type = dbus_message_iter_get_arg_type(it);
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return v;
    }
    if (type == DBUS_TYPE_INT32) {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      return v < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
    }
    if (type != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    *it = inner;
  }
  return std::nullopt;
}

struct ReadOutcome {
  std::optional<std::uint32_t> value;
  bool portal_missing = false;
  std::string error;
};

ReadOutcome call_read(DBusConnection* c, const char* method) {
  ReadOutcome out;
  Message msg(dbus_message_new_method_call(kPortalName, kPortalPath, kSettingsInterface, method));
  if (!msg) return {std::nullopt, false, "out of memory"};
  const char* ns = kNamespace;
  const char* key = kKey;
  if (!dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
    return {std::nullopt, false, "out of memory"};
  }
  Error err;
  Message reply(dbus_connection_send_with_reply_and_block(c, msg.get(), kReadTimeoutMs, err.get()));
  if (!reply) {
    out.portal_missing = err.is(DBUS_ERROR_SERVICE_UNKNOWN) || err.is(DBUS_ERROR_NAME_HAS_NO_OWNER);
    out.error = err.text();
    return out;
  }
  DBusMessageIter it;
  if (dbus_message_iter_init(reply.get(), &it)) out.value = read_number(&it);
  if (!out.value) out.error = "the portal answered with an unexpected value type";
  return out;
}

// ReadOne is the current call; portals before version 2 of the interface only know Read.
ReadOutcome read_color_scheme(DBusConnection* c) {
  ReadOutcome r = call_read(c, "ReadOne");
  if (r.value || r.portal_missing) return r;
  ReadOutcome older = call_read(c, "Read");
  return older.value ? older : r;
}

// The unique name that owns the portal's name now, or "" when nobody does.
std::string portal_owner(DBusConnection* c) {
  Message msg(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"));
  const char* name = kPortalName;
  if (!msg || !dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return "";
  Error err;
  Message reply(dbus_connection_send_with_reply_and_block(c, msg.get(), kReadTimeoutMs, err.get()));
  const char* owner = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), err.get(), DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) return "";
  return owner;
}

// A change of the portal name's owner, told by the bus itself: the new owner, "" when it went away.
std::optional<std::string> changed_portal_owner(DBusMessage* m) {
  // Only the bus sends as org.freedesktop.DBus; a client cannot make us follow a name of its choosing.
  if (!dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
      !dbus_message_has_sender(m, DBUS_SERVICE_DBUS)) {
    return std::nullopt;
  }
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  Error err;
  if (!dbus_message_get_args(m, err.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID) ||
      std::strcmp(name, kPortalName) != 0) {
    return std::nullopt;
  }
  return std::string(new_owner);
}

std::optional<std::uint32_t> changed_color_scheme(DBusMessage* m) {
  if (!dbus_message_is_signal(m, kSettingsInterface, "SettingChanged")) return std::nullopt;
  if (!dbus_message_has_path(m, kPortalPath)) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it)) return std::nullopt;
  const char* strings[2] = {nullptr, nullptr};
  for (auto& s : strings) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
    dbus_message_iter_get_basic(&it, &s);
    if (!dbus_message_iter_next(&it)) return std::nullopt;
  }
  if (std::strcmp(strings[0], kNamespace) != 0 || std::strcmp(strings[1], kKey) != 0) return std::nullopt;
  return read_number(&it);
}

}  // namespace

ColorScheme color_scheme_from_portal(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::PreferDark;
    case 2:
      return ColorScheme::PreferLight;
    default:
      return ColorScheme::NoPreference;
  }
}

struct DesktopThemeWatcher::State {
  std::atomic<bool> stop{false};
  std::function<void(ColorScheme)> on_change;
  std::thread thread;

  void report(std::uint32_t v) {
    if (!stop.load()) on_change(color_scheme_from_portal(v));
  }

  void run() {
    dbus_threads_init_default();  // other modules use libdbus from their own threads as well
    Error err;
    Connection c(dbus_bus_get_private(DBUS_BUS_SESSION, err.get()));
    if (!c) {
      std::fprintf(stderr, "[desktop-theme] no session bus, the GTK theme decides: %s\n", err.text().c_str());
      return;
    }
    dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
    // Listen before reading, so a change between the two is not lost.
    if (!subscribe(c.get())) return;
    const ReadOutcome first = read_color_scheme(c.get());
    if (first.value) {
      report(*first.value);
    } else if (first.portal_missing) {
      std::fprintf(stderr, "[desktop-theme] no desktop portal, the GTK theme decides\n");
    } else {
      std::fprintf(stderr, "[desktop-theme] the portal did not give the colour scheme: %s\n", first.error.c_str());
    }
    listen(c.get());
  }

  static bool subscribe(DBusConnection* c) {
    // The first rule names the portal as the sender, so the bus passes on its broadcasts only. A
    // signal sent to us directly bypasses every rule, though: listen() checks each sender itself,
    // against the owner that the second rule keeps it told of.
    const std::string setting = std::string("type='signal',sender='") + kPortalName + "',interface='" +
                                kSettingsInterface + "',member='SettingChanged',path='" + kPortalPath + "',arg0='" +
                                kNamespace + "',arg1='" + kKey + "'";
    const std::string owner = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                              DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kPortalName + "'";
    for (const std::string& rule : {setting, owner}) {
      Error err;
      dbus_bus_add_match(c, rule.c_str(), err.get());
      if (err.set()) {
        std::fprintf(stderr, "[desktop-theme] cannot follow the desktop's colour scheme: %s\n", err.text().c_str());
        return false;
      }
    }
    return true;
  }

  void listen(DBusConnection* c) {
    // Asked after the first read, which may have started the portal; an owner change queued
    // meanwhile is applied below, in the order the bus sent it.
    std::string owner = portal_owner(c);
    while (!stop.load()) {
      if (!dbus_connection_read_write(c, kPollMs)) return;  // the bus went away
      while (Message m{dbus_connection_pop_message(c)}) {
        if (auto changed = changed_portal_owner(m.get())) {
          owner = std::move(*changed);
        } else if (auto v = changed_color_scheme(m.get());
                   v && !owner.empty() && dbus_message_has_sender(m.get(), owner.c_str())) {
          report(*v);
        }
      }
    }
  }
};

DesktopThemeWatcher::DesktopThemeWatcher(std::function<void(ColorScheme)> on_change)
    : state_(std::make_shared<State>()) {
  state_->on_change = std::move(on_change);
  state_->thread = std::thread([s = state_] { s->run(); });
}

DesktopThemeWatcher::~DesktopThemeWatcher() {
  state_->stop.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {

// What GTK had before the portal spoke, put back on "no preference".
std::optional<bool> g_gtk_own_preference;

void apply_to_gtk(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if (!g_gtk_own_preference) g_gtk_own_preference = current != FALSE;
  const bool dark = scheme == ColorScheme::PreferDark    ? true
                    : scheme == ColorScheme::PreferLight ? false
                                                         : *g_gtk_own_preference;
  if ((current != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

Result<void> follow_desktop_theme() {
  // One watcher for the life of the process, deliberately never destroyed: joining its thread at
  // exit could hold the exit up for as long as a slow portal takes to answer its first read.
  static DesktopThemeWatcher* watcher = nullptr;
  if (watcher) return {};
  try {
    watcher = new DesktopThemeWatcher([](ColorScheme scheme) {
      runtime::post_to_gui([scheme] { apply_to_gtk(scheme); });
    });
  } catch (const std::system_error& e) {
    return fail("unable to create its thread: " + e.code().message());
  }
  return {};
}

}  // namespace brenzo::shell
