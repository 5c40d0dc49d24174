#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tracker/text.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::tracker {

Json to_json(const ActiveWindow& w) {
  Json j = Json::object();
  j["app_name"] = w.app_name;
  j["title"] = w.title;
  j["url"] = w.url ? Json(*w.url) : Json(nullptr);
  j["timestamp"] = w.timestamp;
  return j;
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {  // before 1970: the fraction still counts forwards from the second
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

ActiveWindow assemble_active_window(WindowInfo info) {
  ActiveWindow w;
  if (is_browser(info.app_name) && !info.title.empty()) {
    w.url = infer_browser_url(clean_browser_title(info.title));
  }
  w.app_name = std::move(info.app_name);
  w.title = std::move(info.title);
  // The clock is read after the address work, so the stamp marks the finished answer.
  w.timestamp = format_timestamp(std::chrono::system_clock::now());
  return w;
}

namespace {

// Wayland back-ends are only worth asking when the session names a Wayland display
// (an empty name counts); a name that is not UTF-8 is treated as no name at all.
bool wayland_session() {
  const char* v = std::getenv("WAYLAND_DISPLAY");
  return v != nullptr && text::is_valid_utf8(v);
}

std::optional<WindowInfo> read_window() {
  if (wayland_session()) {
    if (auto w = kwin_active_window()) return w;
    if (auto w = hyprland_active_window()) return w;
  }
  if (auto w = x11_active_window()) return std::move(*w);
  return std::nullopt;
}

}  // namespace

Result<ActiveWindow> query_active_window() {
  auto info = read_window();
  if (!info) return fail(kActiveWindowFailed);
  return assemble_active_window(std::move(*info));
}

}  // namespace brenzo::tracker
