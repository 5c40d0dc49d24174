// The shell's own plugin commands: window operations and queries, app queries, events.
#include <atomic>

#include "bridge/args.hpp"
#include "shell/application_impl.hpp"

namespace brenzo::shell {
namespace {

using bridge::CommandCall;
using bridge::CommandDef;
using bridge::Json;
using bridge::RunsOn;

// The label comes from the call's "label" argument when that is a string, else "main"; an unknown
// label, or any label once the way out has begun, gives nullptr.
GtkWindow* main_window(Application& app, const CommandCall& c) {
  // The page names the window by label; ours is the only one.
  std::string label = "main";
  if (c.args.is_object() && c.args.contains("label") && c.args["label"].is_string()) label = c.args["label"];
  return static_cast<GtkWindow*>(app.gtk_window(label));
}

using WindowFn = std::function<Result<Json>(Application&, GtkWindow*, const CommandCall&)>;

CommandDef window_cmd(Application& app, const std::string& name, WindowFn fn) {
  // The name is captured by copy but the Application by reference, so the application must outlive
  // the command table. Every command built here answers "window not found" before its body runs
  // when no window is resolved.
  return CommandDef{"plugin:window|" + name, RunsOn::Call, [&app, name, fn](const CommandCall& c) -> Result<Json> {
                      GtkWindow* w = main_window(app, c);
                      if (!w) return fail("window not found");
                      return fn(app, w, c);
                    }};
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Size and position commands multiply GTK's logical values by this factor: an 800x600 window at
// scale 2 answers 1600x1200.
int scale(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

bool has_state(GtkWindow* w, GdkWindowState s) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  // Before the window is realized there is no GdkWindow, so every state asked through here reads
  // false.
  return g && (gdk_window_get_state(g) & s);
}

bridge::CommandTable window_commands(Application& app) {
  // flag wraps a yes/no query as a Json bool; action runs a side effect and answers null.
  auto flag = [&app](const char* name, std::function<bool(GtkWindow*)> f) {
    return window_cmd(app, name, [f](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> { return Json(f(w)); });
  };
  auto action = [&app](const char* name, std::function<void(Application&, GtkWindow*)> f) {
    return window_cmd(app, name, [f](Application& a, GtkWindow* w, const CommandCall&) -> Result<Json> {
      f(a, w);
      return Json(nullptr);
    });
  };
  return {
      action("close", [](Application& a, GtkWindow*) { a.request_close("main"); }),
      action("hide", [](Application& a, GtkWindow*) { a.hide_window("main"); }),
      action("show", [](Application& a, GtkWindow*) { a.show_window("main"); }),
      action("minimize", [](Application&, GtkWindow* w) { gtk_window_iconify(w); }),
      action("unminimize", [](Application&, GtkWindow* w) { gtk_window_deiconify(w); }),
      action("set_focus", [](Application& a, GtkWindow*) { a.focus_window("main"); }),
      window_cmd(app, "title", [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> {
        // A window without a title answers an empty string rather than null.
        const char* t = gtk_window_get_title(w);
        return Json(t ? t : "");
      }),
      flag("is_visible", [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; }),
      flag("is_focused", [](GtkWindow* w) { return gtk_window_is_active(w) != 0; }),
      flag("is_minimized", [](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }),
      flag("is_maximized", [](GtkWindow* w) { return gtk_window_is_maximized(w) != 0; }),
      flag("is_fullscreen", [](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }),
      flag("is_resizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; }),
      flag("is_decorated", [](GtkWindow* w) { return gtk_window_get_decorated(w) != 0; }),
      flag("is_closable", [](GtkWindow* w) { return gtk_window_get_deletable(w) != 0; }),
      flag("is_maximizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; }),
      flag("is_minimizable", [](GtkWindow*) { return true; }),
      flag("is_enabled", [](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; }),
      flag("is_always_on_top", [](GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ABOVE); }),
      window_cmd(app, "scale_factor",
                 [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> { return Json(scale(w)); }),
      window_cmd(app, "inner_size", [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> {
        GtkAllocation a;
        // The inner size is the allocation of the window's single child, the web view, so
        // decorations are not counted.
        gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w)), &a);
        return size_json(a.width * scale(w), a.height * scale(w));
      }),
      window_cmd(app, "outer_size", [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return size_json(width * scale(w), height * scale(w));
      }),
      window_cmd(app, "outer_position", [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return pos_json(x * scale(w), y * scale(w));
      }),
      window_cmd(app, "inner_position", [](Application&, GtkWindow* w, const CommandCall&) -> Result<Json> {
        int x = 0, y = 0;
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        // Without a GdkWindow the position stays 0,0.
        if (g) gdk_window_get_origin(g, &x, &y);
        return pos_json(x * scale(w), y * scale(w));
      }),
      window_cmd(app, "theme", [](Application&, GtkWindow*, const CommandCall&) -> Result<Json> {
        gboolean dark = FALSE;
        // Reads the process-wide GTK setting, not anything of the window passed in.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return Json(dark ? "dark" : "light");
      }),
      CommandDef{"plugin:window|get_all_windows", RunsOn::Call,
                 [&app](const CommandCall&) -> Result<Json> {
                   // Answers an empty array once gtk_window no longer gives the main window, as
                   // during the way out.
                   return app.gtk_window("main") ? Json::array({"main"}) : Json::array();
                 }},
  };
}

bridge::CommandTable app_commands(Application& app) {
  // Each entry ignores the call's arguments and computes its answer from the application when
  // called.
  auto value = [](const char* name, std::function<Json(Application&)> f, Application& a) {
    return CommandDef{std::string("plugin:app|") + name, RunsOn::Call,
                      [&a, f](const CommandCall&) -> Result<Json> { return f(a); }};
  };
  return {
      value("version", [](Application& a) { return Json(a.context().version); }, app),
      value("name", [](Application& a) { return Json(a.context().product_name); }, app),
      value("identifier", [](Application& a) { return Json(a.context().identifier); }, app),
      value("shell_version", [](Application&) { return Json("0.3.0"); }, app),
      value("supports_multiple_windows", [](Application&) { return Json(false); }, app),
  };
}

bridge::CommandTable event_commands(Application& app) {
  // One counter for the whole process, shared by every table built: successive listen calls answer
  // 1, 2, 3 and so on, and an id is never given twice.
  static std::atomic<uint64_t> next_id{1};
  auto emit = [&app](const CommandCall& c) -> Result<Json> {
    auto event = bridge::read_string(c, "event");
    if (!event) return fail(event.error());
    // A missing payload is sent as null; emit_to runs this same code, so only "event" and
    // "payload" are read.
    const Json payload = c.args.is_object() && c.args.contains("payload") ? c.args["payload"] : Json(nullptr);
    app.emit(*event, payload);
    return Json(nullptr);
  };
  return {
      // Handlers live in the page; the shell sends every event to it, so listening only needs an id.
      CommandDef{"plugin:event|listen", RunsOn::Call,
                 [](const CommandCall& c) -> Result<Json> {
                   auto event = bridge::read_string(c, "event");
                   if (!event) return fail(event.error());
                   return Json(next_id++);
                 }},
      CommandDef{"plugin:event|unlisten", RunsOn::Call,
                 [](const CommandCall& c) -> Result<Json> {
                   // Unlisten only checks that an event name was given; nothing is kept per
                   // listener to remove.
                   auto event = bridge::read_string(c, "event");
                   if (!event) return fail(event.error());
                   return Json(nullptr);
                 }},
      CommandDef{"plugin:event|emit", RunsOn::Call, emit},
      CommandDef{"plugin:event|emit_to", RunsOn::Call, emit},
  };
}

}  // namespace

bridge::CommandTable builtin_plugin_commands(Application& app) {
  // The result is the window commands, then app, then event commands, in that order.
  bridge::CommandTable all = window_commands(app);
  for (auto& c : app_commands(app)) all.push_back(std::move(c));
  for (auto& c : event_commands(app)) all.push_back(std::move(c));
  return all;
}

}  // namespace brenzo::shell
