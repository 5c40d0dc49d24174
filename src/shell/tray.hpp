#pragma once
// The shell's tray icon: a StatusNotifierItem through libayatana-appindicator (or the older
// libappindicator), both loaded at run time so the agent starts on desktops that ship
// neither, and a plain GtkStatusIcon when no indicator library can be loaded.
// GUI thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace brenzo::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayButton { Left, Right, Middle, Other };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayMenuEvent {
  std::string id;  // the identifier of the chosen item
};

// The indicator libraries tried, in this order, before the status icon.
std::vector<std::string> default_indicator_sonames();

struct TraySpec {
  std::string id;                         // empty: the shell makes one
  const unsigned char* icon_rgba = nullptr;  // square RGBA, icon_size² pixels; none = no icon
  int icon_size = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const TrayMenuEvent&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  std::vector<std::string> sonames = default_indicator_sonames();
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  const std::string& id() const { return id_; }
  // "ayatana-appindicator", "appindicator" or "status-icon".
  virtual std::string backend() const = 0;
  // The GtkMenu behind the icon (for the shell's own parts and tests).
  virtual void* gtk_menu() const = 0;

 protected:
  std::string id_;
};

// Builds the icon; the shell keeps it until the process ends and answers a borrowed pointer.
// A desktop without a tray is no error: the icon then simply shows nowhere.
Result<TrayIcon*> build_tray(TraySpec spec);

// Every tray icon built so far (for lookups by id).
TrayIcon* tray_by_id(const std::string& id);

}  // namespace brenzo::shell
