#pragma once
// The capture back-ends behind capture.hpp. Internal to the capture module.
#include "capture/capture.hpp"

namespace brenzo::capture {

namespace detail {
// What a Monitor keeps of the back-end that listed it (for X11, the open connection).
struct Session {
  virtual ~Session() = default;
};
// Maps in, in one call, the pages of a freshly allocated output buffer the caller is about to
// fill (a PNG file, its Base64 text): on a virtual machine each first touch of a page is a costly
// trap. Contents are left as they are; only advice, so it never fails.
void prefault(void* p, std::size_t bytes) noexcept;

// Cutting [0, units) into consecutive bands run at the same time (parallel.cpp). band_count
// picks how many for work over `bytes` of memory (one when it is small); run_bands calls
// fn(band, first, end) for each band, the first on the calling thread, and returns when all are
// done. fn must not throw.
unsigned band_count(std::size_t units, std::size_t bytes);
std::size_t band_start(std::size_t units, unsigned count, unsigned band);
void run_bands(std::size_t units, unsigned count, const std::function<void(unsigned, std::size_t, std::size_t)>& fn);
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
