#pragma once
// The desktop's dark preference. GTK 3 does not follow the freedesktop appearance setting on its own,
// so we read it from the desktop portal and hand it to GTK; WebKit then answers the page's
// "(prefers-color-scheme: dark)" from GTK's preference, and the window's own theme follows too.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace brenzo::shell {

// The portal's `color-scheme` values; anything it may add later counts as no preference.
enum class ColorScheme : std::uint8_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

ColorScheme color_scheme_from_portal(std::uint32_t value);

// Reads `org.freedesktop.appearance` `color-scheme` from the portal on the session bus and
// follows its SettingChanged signal, on a thread of its own with a private connection (so a slow
// or absent portal never holds up the GUI). Only the current owner of the portal's name counts as
// the portal: a look-alike signal from any other client is ignored, also one sent to us directly.
// on_change is called on that thread: once with the value found at start (when the portal
// answers), then for every change.
// Without a session bus or a portal it says so in one stderr line and calls nothing.
class DesktopThemeWatcher {
 public:
  explicit DesktopThemeWatcher(std::function<void(ColorScheme)> on_change);
  // Stops listening and waits for the thread: a fraction of a second, or while the first read
  // is still out, up to that read's time limit (5 s).
  ~DesktopThemeWatcher();
  DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
  DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts the watcher once for the process and applies what it reports to GTK's
// gtk-application-prefer-dark-theme on the GUI thread. "No preference" puts back the value GTK
// had before we touched it, so the GTK theme decides as it would without a portal.
// Fails only when the watcher's thread cannot be started.
Result<void> follow_desktop_theme();

}  // namespace brenzo::shell
