#pragma once
// Screen capture: the session's monitors, the picture of one of them, and the pipeline that turns
// the primary monitor into the Base64 text of a PNG (pixelated on request).
// No X, Wayland or D-Bus types here: those stay inside the back-ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brenzo::capture {

namespace detail {
void* allocate_pixels(std::size_t bytes);
void free_pixels(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Storage for screen-sized pixel buffers. A screen is megabytes: the memory comes straight from
// the kernel in huge pages where it allows them (a few page faults instead of thousands), and
// growing the buffer leaves the new bytes as they are, because every writer of a picture fills
// all of it anyway. Ask for zeroes explicitly (Image::blank) where they matter.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_pixels(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_pixels(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no zero-fill pass over megabytes
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  friend bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};
using PixelBuffer = std::vector<uint8_t, PixelAllocator<uint8_t>>;

// 8 bits per channel, RGBA, rows top to bottom, no padding between rows.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBuffer rgba;  // width * height * 4 bytes

  // Every byte zero.
  static Image blank(uint32_t w, uint32_t h) { return Image{w, h, PixelBuffer(std::size_t(w) * h * 4, 0)}; }
  // Contents unspecified: for a writer that sets every pixel.
  static Image uninitialized(uint32_t w, uint32_t h) { return Image{w, h, PixelBuffer(std::size_t(w) * h * 4)}; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
  uint8_t* pixel(uint32_t x, uint32_t y) { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

namespace detail {
struct Session;  // a back-end's connection, shared by the monitors it listed
}

// One monitor of the session, in device pixels of the X screen it was listed from.
struct Monitor {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  std::shared_ptr<detail::Session> session;
};

// --- the screen-capture component ---

// The session rule: XDG_SESSION_TYPE exactly "wayland", or WAYLAND_DISPLAY containing "wayland"
// in any letter case (unset counts as empty).
bool is_wayland_session(const char* xdg_session_type, const char* wayland_display);
bool is_wayland_session();

// The X server's RandR monitors (on Wayland, those of the X compatibility server).
Result<std::vector<Monitor>> list_monitors();
Result<bool> monitor_is_primary(const Monitor& m);
// The monitor's whole area as RGBA. On X11 read from the root window; on Wayland through the
// desktop's screenshot services.
Result<Image> capture_monitor(const Monitor& m);

// The three operations above, swappable so the monitor choice can be exercised on its own.
struct ScreenSource {
  std::function<Result<std::vector<Monitor>>()> list_monitors;
  std::function<Result<bool>(const Monitor&)> monitor_is_primary;
  std::function<Result<Image>(const Monitor&)> capture_monitor;
};
ScreenSource system_screen_source();

// --- the pipeline ---

inline constexpr uint32_t BLUR_FACTOR = 8;
inline constexpr std::string_view kNoDisplayFound = "No display found";

// Keeps the aspect ratio and fits the box; nearest-neighbour sampling.
Image resize_to_fit(const Image& src, uint32_t box_width, uint32_t box_height);
// Blocks of about BLUR_FACTOR x BLUR_FACTOR pixels; the result is never larger than the input.
Image pixelate(const Image& src);

// PNG, colour type RGBA, 8 bits per sample.
Result<std::vector<uint8_t>> encode_png(const Image& img);
// Reads any PNG into RGBA (used for the files desktop screenshot services hand back).
Result<Image> decode_png(std::span<const uint8_t> bytes);

// RFC 4648 with "=" padding, one line, built in one buffer of its final length.
std::string base64_encode(std::span<const uint8_t> bytes);

// The monitor choice: the first that says it is primary (a failed query counts as no); else the first.
Result<Monitor> choose_primary(const ScreenSource& source);
// The whole work of one screenshot: choose, capture, pixelate when blur, PNG, Base64.
Result<std::string> capture_primary_monitor(bool blur, const ScreenSource& source);
Result<std::string> capture_primary_monitor(bool blur);

}  // namespace brenzo::capture
