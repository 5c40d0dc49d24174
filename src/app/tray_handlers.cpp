// The setup step and the tray: the icon with its two entries, and the quit guard that keeps
// the agent running while tracking is on.
#include "app/tray_handlers.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <system_error>
#include <unistd.h>

#include "app/startup.hpp"
#include "shell/assets.hpp"
#include "shell/plugins/notification.hpp"
#include "shell/plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::app {
namespace {

// The migration runs beside everything else; its outcome goes to stderr from inside it.
void start_legacy_migration() {
  auto* vault = runtime::states().try_get<token_vault::TokenVault>();
  if (!vault) return;
  try {
    runtime::spawn_blocking_detached(
        [vault] { (void)token_vault::migrate_legacy_token(*vault, plugins::store::default_stores()); });
  } catch (const std::system_error& e) {
    // Without a thread for it, start-up cannot go on as promised.
    std::fprintf(stderr, "[start-up] setup hook: OS can't spawn worker thread: %s\n", e.code().message().c_str());
    std::fflush(stderr);
    _exit(101);
  }
}

}  // namespace

// Each step's failure is ignored and the next still runs.
bool show_and_focus(shell::Application& app) {
  if (app.ending()) return false;
  if (auto* w = static_cast<GtkWidget*>(main_window(app))) gtk_widget_show(w);
  (void)app.focus_window("main");
  return true;
}

Result<shell::TrayMenuItem> make_menu_item(shell::Application&, const std::string& id, const std::string& text) {
  if (id.empty()) return fail("a menu item needs an identifier");
  return shell::TrayMenuItem{id, text, true};
}

std::string box_error(const std::string& error) { return error; }

void* main_window(shell::Application& app) { return app.gtk_window("main"); }

Result<void> setup_hook(shell::Application& app) {
  start_legacy_migration();
  auto show = make_menu_item(app, "show", "Show Window");
  if (!show) return fail(box_error(show.error()));
  auto quit = make_menu_item(app, "quit", "Quit Brenzotrak");
  if (!quit) return fail(box_error(quit.error()));

  shell::TraySpec spec;
  if (const unsigned char* icon = app.context().default_icon) {
    spec.icon_rgba = icon;
    spec.icon_size = shell::kDefaultIconSize;
  }
  spec.tooltip = kTrayTooltip;
  spec.menu = {*show, *quit};
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](const shell::TrayMenuEvent& e) { handle_tray_menu_event(app, e); };
  spec.on_icon = [&app](const shell::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  // The shell keeps the icon for the life of the process.
  auto tray = shell::build_tray(std::move(spec));
  if (!tray) return fail(box_error(tray.error()));
  return {};
}

void handle_tray_icon_event(shell::Application& app, const shell::TrayIconEvent& event) {
  if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::TrayButton::Left ||
      event.state != shell::TrayButtonState::Up) {
    return;
  }
  auto* w = static_cast<GtkWindow*>(main_window(app));
  if (!w) return;
  gtk_window_deiconify(w);
  (void)show_and_focus(app);
}

void handle_tray_menu_event(shell::Application& app, const shell::TrayMenuEvent& event) {
  if (event.id == "show") {
    (void)show_and_focus(app);
  } else if (event.id == "quit") {
    auto& state = runtime::states().get<state::AppState>();
    // Held over the whole decision; a poisoned flag is still read, as the close guard does.
    auto tracking = state.tracking_active.lock();
    if (!*tracking) {
      app.exit(0);
      return;
    }
    plugins::notification::show_in_background({kQuitGuardTitle, std::string(kQuitGuardBody), std::nullopt});
    (void)show_and_focus(app);
  }
}

}  // namespace brenzo::app
