// Wayland sessions: the compositor decides who may read the screen, so we ask the desktop's own
// screenshot services in turn and report every refusal if none of them answers.
#include "capture/backends.hpp"
#include "capture/wayland_services.hpp"

namespace brenzo::capture {

Result<Image> wayland_capture_monitor(const Monitor& m) {
  struct Service {
    const char* name;
    Result<Image> (*capture)(const Monitor&);
  };
  static constexpr Service services[] = {
      {"wlroots screencopy", wlr_screencopy_capture},
      {"GNOME Shell", gnome_shell_capture},
      {"desktop portal", portal_capture},
  };
  std::string reasons;
  for (const auto& s : services) {
    auto img = s.capture(m);
    if (img) return img;
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(s.name) + ": " + img.error();
  }
  return fail("cannot capture the screen of this Wayland session (" + reasons + ")");
}

}  // namespace brenzo::capture
