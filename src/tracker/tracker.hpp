#pragma once
// Which application has the focused window, its title, and for a browser the site it shows.
// Back-ends are tried in a fixed order: KWin and Hyprland (Wayland sessions), then X11.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tracker/browser.hpp"

namespace brenzo::tracker {

// The one error the query reports, whatever went wrong with X11.
inline constexpr const char* kActiveWindowFailed = "Failed to get active window";

// What one back-end read.
struct WindowInfo {
  std::string title;
  std::string app_name;
};

// The answer of get_active_window.
struct ActiveWindow {
  std::string app_name;
  std::string title;
  std::optional<std::string> url;
  std::string timestamp;
};

// Keys in the order app_name, title, url, timestamp; url null when absent.
Json to_json(const ActiveWindow& w);

// The blocking query: the first back-end that answers, the browser's address, the time.
Result<ActiveWindow> query_active_window();

// The answer made from one back-end's reading: the browser's address, then the current time.
ActiveWindow assemble_active_window(WindowInfo info);

// KDE Plasma through KWin's scripting interface on the session bus; waits at most 5 s.
std::optional<WindowInfo> kwin_active_window();
// Hyprland through its command socket.
std::optional<WindowInfo> hyprland_active_window();
// X11 on the display named by DISPLAY.
Result<WindowInfo> x11_active_window();

// The NUL-separated parts of a WM_CLASS value, empty parts dropped.
std::vector<std::string> split_wm_class(std::string_view wm_class);

// UTC, "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", the shortest exact fraction.
std::string format_timestamp(std::chrono::system_clock::time_point t);

}  // namespace brenzo::tracker
