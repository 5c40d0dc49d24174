// The screen-capture component's front: the session rule and the back-end it selects, and the
// pipeline of one screenshot.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "capture/backends.hpp"

namespace brenzo::capture {

bool is_wayland_session(const char* xdg_session_type, const char* wayland_display) {
  if (xdg_session_type && std::string_view(xdg_session_type) == "wayland") return true;
  std::string d = wayland_display ? wayland_display : "";
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return d.find("wayland") != std::string::npos;
}

bool is_wayland_session() { return is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")); }

// On Wayland sessions too, the list and the primary flag come from the X compatibility server.
Result<std::vector<Monitor>> list_monitors() { return x11_list_monitors(); }

Result<bool> monitor_is_primary(const Monitor& m) { return m.primary; }

Result<Image> capture_monitor(const Monitor& m) {
  if (is_wayland_session()) return wayland_capture_monitor(m);
  return x11_capture_monitor(m);
}

ScreenSource system_screen_source() {
  return ScreenSource{[] { return list_monitors(); }, [](const Monitor& m) { return monitor_is_primary(m); },
                      [](const Monitor& m) { return capture_monitor(m); }};
}

Result<Monitor> choose_primary(const ScreenSource& source) {
  auto monitors = source.list_monitors();
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail(std::string(kNoDisplayFound));
  for (const Monitor& m : *monitors) {
    auto primary = source.monitor_is_primary(m);
    if (primary && *primary) return m;  // a failed query counts as "not primary"
  }
  return monitors->front();
}

Result<std::string> capture_primary_monitor(bool blur, const ScreenSource& source) {
  auto monitor = choose_primary(source);
  if (!monitor) return fail(monitor.error());
  auto image = source.capture_monitor(*monitor);
  if (!image) return fail(image.error());
  if (blur) *image = pixelate(*image);
  auto png = encode_png(*image);
  if (!png) return fail(png.error());
  return base64_encode(*png);
}

Result<std::string> capture_primary_monitor(bool blur) { return capture_primary_monitor(blur, system_screen_source()); }

}  // namespace brenzo::capture
