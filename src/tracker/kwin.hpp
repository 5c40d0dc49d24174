#pragma once
// KWin's scripting interface on the session bus. Internal to the tracker (and its tests).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brenzo::tracker {

// What our script reports about KWin's active window.
struct KWinWindow {
  std::string id;
  std::string title;
  std::string class_name;
  uint32_t pid = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// The interface our connection exports for the script's report.
inline constexpr const char* kKWinReportPath = "/ActiveWindowReport";
inline constexpr const char* kKWinReportInterface = "org.brenzotrak.ActiveWindowReport";

// The report's JSON text as a KWinWindow, or why it is not one.
Result<KWinWindow> parse_kwin_window(std::string_view json);

// The script KWin runs: it calls back `service` with the active window, or with
// "No active window". plasma5 selects the older API (workspace.activeClient).
std::string kwin_script(bool plasma5, std::string_view service);

// Loads the script into KWin, runs it, waits for its report, and always unloads it again, all
// within `bound`: connecting to the session bus and unloading included, whatever the bus or KWin
// do. Uses its own private connection to the session bus and never starts one when none is set.
Result<KWinWindow> kwin_query(bool plasma5, std::chrono::milliseconds bound);

}  // namespace brenzo::tracker
