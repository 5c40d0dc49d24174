#pragma once
// The X11 back-end's reading functions, on an open connection. Internal to the tracker
// (and its tests): the module's public header stays free of xcb types.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace brenzo::tracker {

struct WindowGeometry {
  int32_t x = 0;  // the geometry's position, translated from the window to the root
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// GetGeometry, then the position translated to the root window.
Result<WindowGeometry> get_window_geometry(xcb_connection_t* c, uint32_t window);
// _NET_WM_NAME, or WM_NAME when reading _NET_WM_NAME fails; at most 4096 bytes, as UTF-8.
Result<std::string> get_window_title(xcb_connection_t* c, uint32_t window);
// WM_CLASS as STRING; empty when absent, of another type or not UTF-8. NULs stay in.
Result<std::string> get_wm_class(xcb_connection_t* c, uint32_t window);

}  // namespace brenzo::tracker
