#pragma once
// One function per Wayland screenshot service. Each answers the monitor's image or why it cannot.
#include "capture/capture.hpp"

namespace brenzo::capture {

// wlroots compositors (sway and others): the screencopy protocol on WAYLAND_DISPLAY.
Result<Image> wlr_screencopy_capture(const Monitor& m);
// GNOME Shell's org.gnome.Shell.Screenshot on the session bus.
Result<Image> gnome_shell_capture(const Monitor& m);
// org.freedesktop.portal.Screenshot on the session bus, without asking the user.
Result<Image> portal_capture(const Monitor& m);

}  // namespace brenzo::capture
