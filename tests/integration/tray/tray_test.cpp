// The tray layer on a real X display and a private session bus: with a StatusNotifierItem
// host the icon registers and its menu, read and triggered over com.canonical.dbusmenu,
// reaches the menu handler; without one the icon falls back quietly.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>

#include "shell/tray.hpp"

using brenzo::shell::TrayIcon;
using brenzo::shell::TrayMenuEvent;
using brenzo::shell::TraySpec;
using namespace std::chrono_literals;

namespace {

// The session script sets TRAY_HOST to "host" when it starts a StatusNotifierItem host. Any other
// value, or none, means there is no host.
bool has_host() {
  const char* h = std::getenv("TRAY_HOST");
  return h && std::string(h) == "host";
}

// A 32×32 icon whose pixels tell where they are.
std::vector<unsigned char> test_icon() {
  // RGBA, four bytes per pixel, row after row.
  std::vector<unsigned char> px(32 * 32 * 4);
  for (int i = 0; i < 32 * 32; ++i) {
    // Red is column × 8 and green is row × 8. For example, pixel 167 is row 5, column 7, so it
    // gets red 56 and green 40. The icon check later reads that same pixel.
    px[i * 4] = static_cast<unsigned char>(i % 32 * 8);
    px[i * 4 + 1] = static_cast<unsigned char>(i / 32 * 8);
    px[i * 4 + 2] = 0x40;
    px[i * 4 + 3] = 0xff;
  }
  return px;
}

// Runs fn on its own thread and bus connection while this thread keeps the GTK loop going,
// so the tray (served from this thread) can answer. Bounded.
template <class T>
T while_pumping(std::function<T(GDBusConnection*)> fn, std::chrono::seconds limit = 20s) {
  // The worker pushes its own main context and opens its own bus connection, separate from the one
  // the tray uses. Its calls therefore travel through the bus to the tray, and their replies are
  // dispatched without touching this thread's default context.
  auto fut = std::async(std::launch::async, [fn] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    T out = fn(c);
    g_object_unref(c);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return out;
  });
  // The wait is bounded, so a tray that never answers fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the D-Bus side did not finish";
      std::abort();  // the async thread would block the destructor for ever
    }
    // Runs every pending event without blocking, then sleeps 5 ms. This is what lets the tray's
    // D-Bus handlers on this thread answer the worker's calls.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return fut.get();
}

// Keeps the loop going (bounded) until pred holds.
bool pump_until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
  // Like while_pumping, but with no worker. Given a pred that is always false, it runs the GTK
  // loop for exactly the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A synchronous call with a 5000 ms timeout. On a D-Bus error it records a non-fatal failure and
// returns null, so callers must check the result. The floating args are consumed by the call.
GVariant* call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err) {
    ADD_FAILURE() << method << ": " << err->message;
    g_error_free(err);
  }
  return r;
}

// Properties.Get answers a (v) tuple. This unwraps it to the inner value, which the caller owns
// and must unref. It answers null when the call failed.
GVariant* property(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
                   const char* name) {
  GVariant* r = call(c, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  if (!r) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// Where a registered item lives: its bus name and its object path.
struct Item {
  std::string bus, path;
};

// The object of bus that implements org.kde.StatusNotifierItem, found by introspection
// (a host does the same when the watcher gives it only the bus name).
std::string find_item_path(GDBusConnection* c, const std::string& bus, const std::string& path) {
  // Returns "" when introspection fails or no node below path implements the item interface.
  GVariant* r = call(c, bus, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!r) return "";
  const gchar* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(r);
  std::string found;
  if (node && g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem")) found = path;
  // Depth-first over the child nodes, stopping at the first match. Joining a child to "/" avoids a
  // double slash, so "/" plus "item" gives "/item".
  for (int i = 0; node && found.empty() && node->nodes && node->nodes[i]; ++i) {
    found = find_item_path(c, bus, (path == "/" ? "" : path) + "/" + node->nodes[i]->path);
  }
  if (node) g_dbus_node_info_unref(node);
  return found;
}

// The items the host knows, as "<bus name><object path>" or a bare bus name.
std::vector<Item> registered_items(GDBusConnection* c) {
  std::vector<Item> items;
  // Reads the watcher's list. The list is empty when there is no watcher or nothing has registered
  // yet.
  GVariant* v = property(c, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisteredStatusNotifierItems");
  if (!v) return items;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s;
  while (g_variant_iter_next(&it, "&s", &s)) {
    std::string entry = s;
    // An entry is split at its first slash into bus name and path, so ":1.5/item" gives {":1.5",
    // "/item"}. A bare bus name is resolved by introspection from "/".
    auto slash = entry.find('/');
    items.push_back(slash == std::string::npos ? Item{entry, find_item_path(c, entry, "/")}
                                               : Item{entry.substr(0, slash), entry.substr(slash)});
  }
  g_variant_unref(v);
  return items;
}

// One top-level menu entry as a host would draw it.
struct MenuEntry {
  int id;
  std::string label, type;
  bool enabled;
};

std::vector<MenuEntry> top_level_entries(GDBusConnection* c, const Item& item, const std::string& menu_path) {
  std::vector<MenuEntry> out;
  // Parent 0 is the root. Depth -1 asks for the whole tree, and the empty name list asks for every
  // property.
  GVariant* r = call(c, item.bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is (id, properties, children). Child 2 is the array of children, each boxed in a
  // variant.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // Starts from the values dbusmenu assumes when a property is absent: type "standard", enabled
    // true.
    MenuEntry e{0, "", "standard", true};
    GVariant* props = nullptr;
    // Passing nullptr for the grandchildren skips them. Only the top level is read.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean en = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &en)) e.enabled = en;
    gboolean visible = TRUE;
    // An entry is kept when "visible" is missing or true, which is what a host would draw.
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Everything written to stderr while fn runs.
std::string stderr_of(const std::function<void()>& fn) {
  // Flushes first so output buffered before fn is not counted as fn's.
  fflush(stderr);
  char path[] = "/tmp/tray-stderr-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  // Pointing fd 2 at the temporary file also catches libraries that write to the descriptor
  // directly. If an ASSERT fires inside fn, it only leaves the lambda, so the descriptor is still
  // restored.
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

class Tray : public ::testing::Test {
 protected:
  // gtk_init_check fails without a display, and the fatal assertion then stops the whole suite.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display"; }

  // The spec points into icon_, so it stays valid only while the fixture lives. The menu callback
  // appends each chosen id to chosen_.
  TraySpec spec() {
    TraySpec s;
    s.icon_rgba = icon_.data();
    s.icon_size = 32;
    s.tooltip = "Brenzotrak Agent";
    s.menu = {{"show", "Show Window", true}, {"quit", "Quit Brenzotrak", true}};
    s.menu_on_left_click = false;
    s.on_menu = [this](const TrayMenuEvent& e) { chosen_.push_back(e.id); };
    return s;
  }

  std::vector<unsigned char> icon_ = test_icon();
  std::vector<std::string> chosen_;
};

TEST_F(Tray, TheIndicatorRegistersWithTheHostAndItsMenuWorksOverDbus) {
  if (!has_host()) GTEST_SKIP() << "needs a StatusNotifierItem host (tray_session.sh host)";
  auto tray = brenzo::shell::build_tray(spec());
  ASSERT_TRUE(tray) << tray.error();
  // With a host present, the first library in the default list is the one that loads.
  EXPECT_EQ((*tray)->backend(), "ayatana-appindicator");

  struct Seen {
    std::vector<Item> items;
    std::string menu_path, icon_path, id, status;
    std::vector<MenuEntry> entries;
  };
  // All D-Bus reading happens on the worker. Registration with the watcher is asynchronous, so the
  // worker polls for up to 10 s before giving up with no items.
  Seen seen = while_pumping<Seen>([](GDBusConnection* c) {
    Seen s;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.items.empty() && std::chrono::steady_clock::now() < deadline) {
      s.items = registered_items(c);
      if (s.items.empty()) std::this_thread::sleep_for(50ms);
    }
    if (s.items.empty()) return s;
    const Item& item = s.items[0];
    const char* sni = "org.kde.StatusNotifierItem";
    if (GVariant* v = property(c, item.bus, item.path, sni, "Menu")) {
      s.menu_path = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
    GVariant* theme = property(c, item.bus, item.path, sni, "IconThemePath");
    GVariant* name = property(c, item.bus, item.path, sni, "IconName");
    // An IconName starting with '/' is an absolute file. Any other name is looked up as
    // IconThemePath/IconName.png.
    if (name && g_variant_get_string(name, nullptr)[0] == '/') {
      s.icon_path = g_variant_get_string(name, nullptr);  // a file of its own, named by its path
    } else if (theme && name) {
      s.icon_path = std::string(g_variant_get_string(theme, nullptr)) + "/" + g_variant_get_string(name, nullptr) + ".png";
    }
    if (theme) g_variant_unref(theme);
    if (name) g_variant_unref(name);
    if (GVariant* v = property(c, item.bus, item.path, sni, "Status")) {
      s.status = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
    if (!s.menu_path.empty()) s.entries = top_level_entries(c, item, s.menu_path);
    return s;
  });
  ASSERT_EQ(seen.items.size(), 1u) << "the item registered with the host";
  EXPECT_EQ(seen.status, "Active");
  // Exactly two visible entries means no separator or extra item was added.
  ASSERT_EQ(seen.entries.size(), 2u) << "two entries, no separators";
  EXPECT_EQ(seen.entries[0].label, "Show Window");
  EXPECT_EQ(seen.entries[1].label, "Quit Brenzotrak");
  for (const auto& e : seen.entries) {
    EXPECT_EQ(e.type, "standard");
    EXPECT_TRUE(e.enabled);
  }

  // The icon is a copy of the application's pixels.
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(seen.icon_path.c_str(), nullptr);
  ASSERT_NE(shown, nullptr) << seen.icon_path;
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 32);
  // Reads row 5, column 7 of the file, using the rowstride because rows may be padded, and 4 bytes
  // per pixel. It should match the source pixel's red 56 and green 40.
  const guchar* px = gdk_pixbuf_get_pixels(shown) + 5 * gdk_pixbuf_get_rowstride(shown) + 7 * 4;
  EXPECT_EQ(px[0], icon_[(5 * 32 + 7) * 4]);
  EXPECT_EQ(px[1], icon_[(5 * 32 + 7) * 4 + 1]);
  g_object_unref(shown);

  // Clicking the entries the way a tray host does reaches the menu handler with their ids.
  const Item item = seen.items[0];
  // Clicking quit first and then show proves that each dbusmenu id maps to its own entry, not to
  // one fixed handler.
  for (const auto& [index, id] : {std::pair{1, "quit"}, std::pair{0, "show"}}) {
    const int dbus_id = seen.entries[index].id;
    // Event takes (id, "clicked", data, timestamp). The worker sends it while this thread pumps,
    // because the menu handler runs here.
    while_pumping<bool>([&](GDBusConnection* c) {
      GVariant* r = call(c, item.bus, seen.menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", dbus_id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return true;
    });
    // The click is dispatched after the call returns, so the test pumps until the expected id
    // arrives.
    ASSERT_TRUE(pump_until([&] { return !chosen_.empty() && chosen_.back() == id; })) << id;
  }
  EXPECT_EQ(chosen_, (std::vector<std::string>{"quit", "show"}));
}

TEST_F(Tray, TheOlderIndicatorLibraryIsTheSecondChoice) {
  TraySpec s = spec();
  // The names are tried in order: the first is missing and the second loads.
  s.sonames = {"libno-such-indicator.so.1", "libappindicator3.so.1"};
  auto tray = brenzo::shell::build_tray(std::move(s));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->backend(), "appindicator");
}

TEST_F(Tray, WithoutAnIndicatorLibraryTheStatusIconTakesOver) {
  TraySpec s = spec();
  // With no indicator library loadable, the status icon is used.
  s.sonames = {"libno-such-indicator.so.1"};
  std::string noise = stderr_of([&] {
    auto tray = brenzo::shell::build_tray(std::move(s));
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ((*tray)->backend(), "status-icon");
    // tray_by_id must map the tray's id back to the very same object.
    EXPECT_EQ(brenzo::shell::tray_by_id((*tray)->id()), *tray);
    // Its menu carries the entries in order and reports their ids.
    GList* items = gtk_container_get_children(GTK_CONTAINER((*tray)->gtk_menu()));
    ASSERT_EQ(g_list_length(items), 2u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 0))), "Show Window");
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 1))), "Quit Brenzotrak");
    // Activates the second GTK item directly. The pump then gives any deferred handler 300 ms to
    // run.
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
    g_list_free(items);
    pump_until([] { return false; }, 300ms);
  });
  EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
  // The fallback must not print warnings.
  EXPECT_EQ(noise, "");
}

TEST_F(Tray, ADesktopWithoutATrayHostShowsNothingAndSaysNothing) {
  if (has_host()) GTEST_SKIP() << "needs a bus without a StatusNotifierItem host (tray_session.sh none)";
  std::string noise = stderr_of([&] {
    auto tray = brenzo::shell::build_tray(spec());
    ASSERT_TRUE(tray) << tray.error();
    // The backend is still the indicator even without a host. Falling back happens inside the
    // library later, during the pumped second.
    EXPECT_EQ((*tray)->backend(), "ayatana-appindicator");
    // Long enough for the library to find there is no host and fall back.
    pump_until([] { return false; }, 1s);
  });
  EXPECT_EQ(noise, "");
}

// The icon's file when the cache cannot take it (not writable, a full disk): the runtime folder
// takes it, and without that too the status icon shows the pixels, which needs no file. Runs
// last: the cache's folder is a plain file while it runs.
TEST_F(Tray, AnIconFileThatTheCacheCannotTakeGoesElsewhereAndTheTrayStillStarts) {
  const std::string blocked = std::string(g_get_user_cache_dir()) + "/brenzotrak-agent";
  // Removes whatever is at the cache folder's path, then puts a plain file there, so creating the
  // icon's folder under it fails.
  ASSERT_EQ(system(("rm -rf '" + blocked + "'").c_str()), 0);
  ASSERT_TRUE(g_file_set_contents(blocked.c_str(), "not a folder", -1, nullptr));
  char runtime_template[] = "/tmp/tray-runtime-XXXXXX";
  const std::string runtime = mkdtemp(runtime_template);
  // Saved so it can be restored after the rows change it.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = saved ? saved : "";

  struct Row {
    const char* what;
    bool runtime_usable;
    const char* backend;
  };
  // With a runtime folder, the icon file goes there and the indicator backend stays. With no
  // runtime folder, no file can be written and the status icon shows the pixels.
  for (const Row& row : {Row{"runtime folder", true, "ayatana-appindicator"}, Row{"no folder", false, "status-icon"}}) {
    if (row.runtime_usable) {
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    TrayIcon* built = nullptr;
    std::string noise = stderr_of([&] {
      auto tray = brenzo::shell::build_tray(spec());
      ASSERT_TRUE(tray) << row.what << ": " << tray.error();
      built = *tray;
    });
    ASSERT_NE(built, nullptr) << row.what;
    EXPECT_EQ(built->backend(), row.backend) << row.what;
    if (row.runtime_usable) {
      // The runtime copy is named after the tray's id, under brenzotrak-agent/tray.
      const std::string file = runtime + "/brenzotrak-agent/tray/brenzotrak-" + built->id() + ".png";
      GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
      ASSERT_NE(shown, nullptr) << file;
      EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
      g_object_unref(shown);
      EXPECT_EQ(noise, "") << row.what;
    } else {
      // A failed write is reported as exactly one line starting with this text.
      EXPECT_EQ(noise.rfind("[tray] cannot write the tray icon: ", 0), 0u) << noise;
      EXPECT_EQ(std::count(noise.begin(), noise.end(), '\n'), 1) << noise;
    }
  }
  // Lets work deferred by the trays run before the environment is restored.
  pump_until([] { return false; }, 300ms);
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  // Removes the blocking file so later tests find the cache path free.
  unlink(blocked.c_str());
  EXPECT_EQ(system(("rm -rf '" + runtime + "'").c_str()), 0);
}

}  // namespace
