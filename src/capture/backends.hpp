#pragma once
// The capture back-ends behind capture.hpp. Internal to the capture module.
#include "capture/capture.hpp"

namespace brenzo::capture {

namespace detail {
// What a Monitor keeps of the back-end that listed it (for X11, the open connection).
struct Session {
  virtual ~Session() = default;
};
}  // namespace detail

// X11: RandR monitors of the display in DISPLAY, and the root window's pixels.
Result<std::vector<Monitor>> x11_list_monitors();
// allow_shm false reads through the socket only, as with a server on another machine.
Result<Image> x11_capture_monitor(const Monitor& m, bool allow_shm = true);

// Wayland: the desktop's screenshot services, tried in turn; their failures joined into one text.
Result<Image> wayland_capture_monitor(const Monitor& m);

// Cuts the monitor's rectangle out of a picture of the whole desktop (origin at x0, y0).
Result<Image> crop(const Image& whole, int32_t x0, int32_t y0, const Monitor& m);

}  // namespace brenzo::capture
