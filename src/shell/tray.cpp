// The tray icon. The indicator libraries are loaded with dlopen: the agent must start on a
// desktop that has neither, and a missing library is not worth a failed start-up. Their
// few entry points are declared here from the libraries' documented C interface.
#define GDK_DISABLE_DEPRECATION_WARNINGS  // GtkStatusIcon is the last resort we want
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "platform/glib_ptr.hpp"

namespace brenzo::shell {
namespace {

// ---- the indicator library, resolved at run time ------------------------

struct IndicatorApi {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetIconThemePath = void (*)(void* indicator, const char* path);
  using SetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);

  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconThemePath set_icon_theme_path = nullptr;
  SetIconFull set_icon_full = nullptr;
  std::string soname;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;
};

// Loads the first library of the list that offers every entry point; the handle stays open.
std::optional<IndicatorApi> load_indicator(const std::vector<std::string>& sonames) {
  for (const auto& name : sonames) {
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    IndicatorApi api;
    api.create = reinterpret_cast<IndicatorApi::New>(dlsym(h, "app_indicator_new"));
    api.set_status = reinterpret_cast<IndicatorApi::SetStatus>(dlsym(h, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<IndicatorApi::SetMenu>(dlsym(h, "app_indicator_set_menu"));
    api.set_icon_theme_path =
        reinterpret_cast<IndicatorApi::SetIconThemePath>(dlsym(h, "app_indicator_set_icon_theme_path"));
    api.set_icon_full = reinterpret_cast<IndicatorApi::SetIconFull>(dlsym(h, "app_indicator_set_icon_full"));
    if (api.create && api.set_status && api.set_menu && api.set_icon_theme_path && api.set_icon_full) {
      api.soname = name;
      return api;
    }
    dlclose(h);
  }
  return std::nullopt;
}

std::atomic<unsigned> g_next_id{1};

std::vector<std::unique_ptr<TrayIcon>>& trays() {
  // Leaked on purpose: the icons live until the process ends, which never runs destructors.
  static auto* list = new std::vector<std::unique_ptr<TrayIcon>>();
  return *list;
}

GObjectPtr<GdkPixbuf> icon_pixbuf(const TraySpec& spec) {
  if (!spec.icon_rgba || spec.icon_size <= 0) return {};
  // A copy: the tray must not depend on the lifetime of the caller's pixels.
  auto borrowed = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      spec.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size, spec.icon_size, spec.icon_size * 4, nullptr, nullptr));
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_copy(borrowed.get()));
}

struct MenuSlot {
  std::function<void(const TrayMenuEvent&)>* on_menu;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<MenuSlot*>(data);
  if (*slot->on_menu) (*slot->on_menu)(TrayMenuEvent{slot->id});
}

void free_slot(gpointer data, GClosure*) { delete static_cast<MenuSlot*>(data); }

class TrayBase : public TrayIcon {
 public:
  explicit TrayBase(TraySpec spec) : spec_(std::move(spec)) {
    id_ = spec_.id.empty() ? "tray-" + std::to_string(g_next_id++) : spec_.id;
    menu_ = GObjectPtr<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : spec_.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new MenuSlot{&spec_.on_menu, item.id},
                            free_slot, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_.get()));
  }
  void* gtk_menu() const override { return menu_.get(); }

 protected:
  TraySpec spec_;
  GObjectPtr<GtkMenu> menu_;
};

// ---- StatusNotifierItem through the indicator library --------------------

// The indicator names its icon by file. Ours goes into a private folder of the cache, or of the
// runtime folder when the cache cannot take it (not writable, a full disk).
std::vector<std::string> icon_folders() {
  std::vector<std::string> dirs{std::string(g_get_user_cache_dir()) + "/brenzotrak-agent/tray"};
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) dirs.push_back(std::string(runtime) + "/brenzotrak-agent/tray");
  return dirs;
}

// Writes the icon as PNG into the first folder that takes it; answers its full path.
Result<std::string> write_icon_file(GdkPixbuf* pixbuf, const std::string& id) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", &err, nullptr)) {
    GErrorPtr e(err);
    return fail(std::string("cannot encode the tray icon: ") + (e ? e->message : "?"));
  }
  GCharPtr owned(buf);
  std::string why;
  for (const auto& dir : icon_folders()) {
    const std::string path = dir + "/brenzotrak-" + id + ".png";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      why += (why.empty() ? "" : "; ") + ("cannot create " + dir);
      continue;
    }
    // Written beside and renamed over, so a second agent never reads half a file.
    if (g_file_set_contents(path.c_str(), buf, static_cast<gssize>(len), &err)) return path;
    GErrorPtr e(err);
    err = nullptr;
    why += (why.empty() ? "" : "; ") + std::string(e ? e->message : "cannot write " + path);
  }
  return fail("cannot write the tray icon: " + why);
}

class IndicatorTray final : public TrayBase {
 public:
  IndicatorTray(TraySpec spec, IndicatorApi api) : TrayBase(std::move(spec)), api_(std::move(api)) {}

  // Writes the icon's file first: without one the indicator has nothing to show, and the caller
  // takes the status icon instead, which needs no file.
  Result<void> write_icon() {
    auto pixbuf = icon_pixbuf(spec_);
    if (!pixbuf) return {};
    auto path = write_icon_file(pixbuf.get(), id_);
    if (!path) return fail(path.error());
    icon_path_ = std::move(*path);
    return {};
  }

  // The library watches the tray host's name and connects to the session bus on its own, and
  // when the host's name is answered before its own connection is (a loaded machine), it builds
  // its proxy on no connection and the icon never registers. So the item is made only once the
  // process's session bus connection is up: then the library's connection is ready at its next
  // turn of the loop, well before the answer about the host's name. The tray lives for the
  // process, so it can be the callback's target.
  Result<void> start() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &IndicatorTray::on_bus, this);
    return {};
  }

  std::string backend() const override {
    return api_.soname.find("ayatana") != std::string::npos ? "ayatana-appindicator" : "appindicator";
  }

 private:
  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    // Held for the life of the process, as the library holds its own.
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    GErrorPtr e(err);
    // Without a bus the library still gets its turn: it falls back to a status icon itself.
    if (!bus) std::fprintf(stderr, "[tray] no session bus: %s\n", e ? e->message : "?");
    auto* self = static_cast<IndicatorTray*>(data);
    if (auto made = self->make(); !made) std::fprintf(stderr, "[tray] %s\n", made.error().c_str());
  }

  Result<void> make() {
    // The library's item is a GObject we hold for the life of the process.
    indicator_ = api_.create(id_.c_str(), "", IndicatorApi::kCategoryApplicationStatus);
    if (!indicator_) return fail("the tray icon could not be created");
    if (!icon_path_.empty()) {
      // Named by its full path: with an icon theme path set, the library's own fallback for a
      // desktop without a tray host crashed (an out-of-bounds read, seen under AddressSanitizer).
      api_.set_icon_full(indicator_, icon_path_.c_str(), spec_.tooltip.c_str());
    }
    // The indicator has no tooltip of its own and opens the menu on every click: those
    // settings of the tray request have nothing to act on here.
    api_.set_menu(indicator_, menu_.get());
    api_.set_status(indicator_, IndicatorApi::kStatusActive);
    return {};
  }

  IndicatorApi api_;
  std::string icon_path_;
  void* indicator_ = nullptr;
};

// ---- GtkStatusIcon (XEmbed system tray) -----------------------------------

TrayButton button_of(guint b) {
  switch (b) {
    case 1: return TrayButton::Left;
    case 2: return TrayButton::Middle;
    case 3: return TrayButton::Right;
    default: return TrayButton::Other;
  }
}

class StatusIconTray final : public TrayBase {
 public:
  explicit StatusIconTray(TraySpec spec) : TrayBase(std::move(spec)) {}

  Result<void> start() {
    icon_ = gtk_status_icon_new();
    if (!icon_) return fail("the tray icon could not be created");
    if (auto pixbuf = icon_pixbuf(spec_)) gtk_status_icon_set_from_pixbuf(icon_, pixbuf.get());
    if (!spec_.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

  std::string backend() const override { return "status-icon"; }

 private:
  void report(TrayIconEvent ev) {
    if (spec_.on_icon) spec_.on_icon(ev);
  }
  void popup() {
    gtk_menu_popup(menu_.get(), nullptr, nullptr, gtk_status_icon_position_menu, icon_, 0, gtk_get_current_event_time());
  }
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    const bool dbl = e->type == GDK_2BUTTON_PRESS;
    self->report({dbl ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click, button_of(e->button),
                  TrayButtonState::Down});
    if (e->button == 1 && self->spec_.menu_on_left_click && e->type == GDK_BUTTON_PRESS) self->popup();
    return FALSE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    static_cast<StatusIconTray*>(data)->report({TrayIconEvent::Kind::Click, button_of(e->button), TrayButtonState::Up});
    return FALSE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) { static_cast<StatusIconTray*>(data)->popup(); }

  GtkStatusIcon* icon_ = nullptr;
};

}  // namespace

std::vector<std::string> default_indicator_sonames() {
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

namespace {

template <class T>
Result<TrayIcon*> keep_started(std::unique_ptr<T> tray) {
  auto started = tray->start();
  if (!started) return fail(started.error());
  trays().push_back(std::move(tray));
  return trays().back().get();
}

}  // namespace

Result<TrayIcon*> build_tray(TraySpec spec) {
  if (auto api = load_indicator(spec.sonames)) {
    auto tray = std::make_unique<IndicatorTray>(spec, std::move(*api));
    auto icon = tray->write_icon();
    if (icon) return keep_started(std::move(tray));
    // An icon file that cannot be written is no reason to start without a tray at all.
    std::fprintf(stderr, "[tray] %s; showing a status icon instead\n", icon.error().c_str());
  }
  return keep_started(std::make_unique<StatusIconTray>(std::move(spec)));
}

TrayIcon* tray_by_id(const std::string& id) {
  for (auto& t : trays()) {
    if (t->id() == id) return t.get();
  }
  return nullptr;
}

}  // namespace brenzo::shell
