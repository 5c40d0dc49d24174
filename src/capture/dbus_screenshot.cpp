// The D-Bus screenshot services of Wayland desktops: GNOME Shell's own interface and the XDG
// desktop portal. Both hand back a PNG file; we read it, remove it, and cut out the monitor.
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "capture/backends.hpp"
#include "capture/wayland_services.hpp"
#include "platform/glib_ptr.hpp"

namespace brenzo::capture {
namespace {

constexpr int kShellCallTimeoutMs = 10000;
constexpr auto kPortalResponseTimeout = std::chrono::seconds(30);

Result<GObjectPtr<GDBusConnection>> session_bus() {
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GErrorPtr e(err);
  if (!c) return fail("no session bus: " + error_text(err));
  return GObjectPtr<GDBusConnection>::adopt(c);
}

// Reads the file the service wrote and removes it: the picture is ours alone, and a screenshot
// every few minutes must not pile up on the user's disk.
Result<Image> take_png_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the screenshot file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  g_unlink(path.c_str());
  return decode_png(bytes);
}

// A private directory for the service to write into, removed with whatever is left in it.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = g_get_user_runtime_dir();
    std::string tmpl = std::string(base && *base ? base : g_get_tmp_dir()) + "/brenzo-shot-XXXXXX";
    if (g_mkdtemp_full(tmpl.data(), 0700)) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    g_unlink((path + "/shot.png").c_str());
    g_rmdir(path.c_str());
  }
};

std::string random_token() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d;
  char buf[32];
  std::snprintf(buf, sizeof buf, "brenzo%08x%08x", d(rd), d(rd));
  return buf;
}

// The portal hands back the whole desktop; keep the monitor's part of it. A picture of exactly the
// monitor's size is taken as that monitor alone.
Result<Image> monitor_part(Image whole, const Monitor& m) {
  if (whole.width == m.width && whole.height == m.height) return whole;
  return crop(whole, 0, 0, m);
}

struct PortalWait {
  std::map<std::string, std::pair<uint32_t, std::string>> responses;  // request path -> (code, uri)
};

void on_portal_response(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant* params,
                        gpointer data) {
  auto* w = static_cast<PortalWait*>(data);
  uint32_t code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  GVariantPtr owned(results);
  std::string uri;
  const char* u = nullptr;
  if (results && g_variant_lookup(results, "uri", "&s", &u) && u) uri = u;
  w->responses[path] = {code, uri};
}

}  // namespace

Result<Image> gnome_shell_capture(const Monitor& m) {
  auto bus = session_bus();
  if (!bus) return fail(bus.error());
  TempDir dir;
  if (dir.path.empty()) return fail("cannot make a private directory for the picture");
  const std::string file = dir.path + "/shot.png";
  GError* err = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus->get(), "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
      "ScreenshotArea",
      g_variant_new("(iiiibs)", m.x, m.y, static_cast<int32_t>(m.width), static_cast<int32_t>(m.height), FALSE,
                    file.c_str()),
      G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kShellCallTimeoutMs, nullptr, &err));
  GErrorPtr e(err);
  if (!reply) return fail(error_text(err));
  gboolean ok = FALSE;
  const char* used = nullptr;
  g_variant_get(reply.get(), "(b&s)", &ok, &used);
  if (!ok) return fail("GNOME Shell could not take the screenshot");
  // The shell may name the file differently; only a file inside our own directory is accepted.
  std::string used_path = used ? used : "";
  if (used_path != file) return fail("GNOME Shell wrote the screenshot somewhere else");
  auto img = take_png_file(file);
  if (!img) return fail(img.error());
  return monitor_part(std::move(*img), m);
}

Result<Image> portal_capture(const Monitor& m) {
  auto bus = session_bus();
  if (!bus) return fail(bus.error());
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct ContextGuard {
    GMainContext* ctx;
    ~ContextGuard() {
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    }
  } ctx_guard{ctx};

  // Subscribe before asking, so the answer cannot slip past us; every Response is noted by the
  // path of its request and the one for ours is picked afterwards.
  PortalWait wait;
  guint sub = g_dbus_connection_signal_subscribe(bus->get(), "org.freedesktop.portal.Desktop",
                                                 "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &wait, nullptr);
  struct SubGuard {
    GDBusConnection* c;
    guint id;
    ~SubGuard() { g_dbus_connection_signal_unsubscribe(c, id); }
  } sub_guard{bus->get(), sub};

  const std::string token = random_token();
  std::string sender = g_dbus_connection_get_unique_name(bus->get());
  std::string expected = "/org/freedesktop/portal/desktop/request/";
  for (char ch : sender.substr(sender.empty() ? 0 : 1)) expected += ch == '.' ? '_' : ch;
  expected += "/" + token;

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(FALSE));
  GError* err = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kShellCallTimeoutMs, nullptr, &err));
  GErrorPtr e(err);
  if (!reply) return fail(error_text(err));
  const char* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  const std::string handle_path = handle ? handle : expected;

  const auto deadline = std::chrono::steady_clock::now() + kPortalResponseTimeout;
  auto answer = [&]() -> const std::pair<uint32_t, std::string>* {
    for (const auto& p : {handle_path, expected}) {
      auto it = wait.responses.find(p);
      if (it != wait.responses.end()) return &it->second;
    }
    return nullptr;
  };
  while (!answer() && std::chrono::steady_clock::now() < deadline) {
    // Wake at least every 100 ms to look at the clock.
    GSource* t = g_timeout_source_new(100);
    g_source_set_callback(t, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(t, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(t);
    g_source_unref(t);
  }
  const auto* got = answer();
  if (!got) {
    // Withdraw the request so no dialog lingers for a picture nobody waits for.
    g_dbus_connection_call(bus->get(), "org.freedesktop.portal.Desktop", handle_path.c_str(),
                           "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    return fail("the portal did not answer in time");
  }
  if (got->first == 1) return fail("the screenshot was not allowed");
  if (got->first != 0 || got->second.empty()) return fail("the portal could not take the screenshot");

  GCharPtr path(g_filename_from_uri(got->second.c_str(), nullptr, nullptr));
  if (!path) return fail("the portal answered an address that is not a local file");
  auto img = take_png_file(path.get());
  if (!img) return fail(img.error());
  return monitor_part(std::move(*img), m);
}

}  // namespace brenzo::capture
