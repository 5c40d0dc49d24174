#pragma once
// The setup step (legacy token migration, tray icon) and the tray's handlers.
#include <string>

#include "platform/result.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"

namespace brenzo::app {

inline constexpr const char* kTrayTooltip = "Brenzotrak Agent";
inline constexpr const char* kQuitGuardTitle = "Brenzotrak Agent";
inline constexpr const char* kQuitGuardBody = "Cannot quit while tracking is active. Please stop tracking first.";

// An enabled item with that identifier and text and no accelerator.
Result<shell::TrayMenuItem> make_menu_item(shell::Application& app, const std::string& id, const std::string& text);
// The setup step's error as start-up reports it.
std::string box_error(const std::string& error);
// The window labelled "main" (a GtkWindow*), or nullptr.
void* main_window(shell::Application& app);

// What the tray's Show does: shows the window "main", then focuses it. GUI thread only. False
// once the agent is on its way out: the window is not shown again then.
bool show_and_focus(shell::Application& app);

void handle_tray_icon_event(shell::Application& app, const shell::TrayIconEvent& event);
void handle_tray_menu_event(shell::Application& app, const shell::TrayMenuEvent& event);

}  // namespace brenzo::app
