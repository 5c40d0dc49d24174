// X11 back-end: RandR 1.5 monitors and the root window's pixels, through MIT-SHM when the
// server shares memory with us and GetImage otherwise.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/backends.hpp"

namespace brenzo::capture {
namespace {

struct CFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, CFree>;

struct X11Session : detail::Session {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  ~X11Session() override {
    if (conn) xcb_disconnect(conn);
  }
};

std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d && *d ? d : "(DISPLAY not set)";
}

Result<std::shared_ptr<X11Session>> connect() {
  auto s = std::make_shared<X11Session>();
  int screen_num = 0;
  s->conn = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(s->conn)) return fail("cannot connect to the X server at " + display_name());
  auto it = xcb_setup_roots_iterator(xcb_get_setup(s->conn));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X server at " + display_name() + " has no screen " + std::to_string(screen_num));
  s->screen = it.data;
  return s;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// How the server lays out a ZPixmap of the root window's depth.
struct PixelFormat {
  uint8_t bits_per_pixel = 0;
  uint8_t scanline_pad = 0;
  bool msb_first = false;
  uint32_t masks[3] = {};
};

Result<PixelFormat> root_format(xcb_connection_t* c, const xcb_screen_t* screen) {
  PixelFormat f;
  const xcb_setup_t* setup = xcb_get_setup(c);
  f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      f.bits_per_pixel = it.data->bits_per_pixel;
      f.scanline_pad = it.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        f.masks[0] = v.data->red_mask;
        f.masks[1] = v.data->green_mask;
        f.masks[2] = v.data->blue_mask;
      }
    }
  }
  bool supported = (f.bits_per_pixel == 16 || f.bits_per_pixel == 24 || f.bits_per_pixel == 32) &&
                   f.masks[0] && f.masks[1] && f.masks[2];
  if (!supported) {
    return fail("unsupported X pixel format: depth " + std::to_string(screen->root_depth) + ", " +
                std::to_string(f.bits_per_pixel) + " bits per pixel");
  }
  return f;
}

std::size_t stride_of(const PixelFormat& f, uint32_t width) {
  std::size_t bits = std::size_t(width) * f.bits_per_pixel;
  std::size_t pad = f.scanline_pad ? f.scanline_pad : 32;
  return (bits + pad - 1) / pad * pad / 8;
}

struct Channel {
  unsigned shift = 0;
  uint32_t max = 0;  // mask >> shift
};

Channel channel_of(uint32_t mask) {
  Channel ch;
  while (!(mask & 1u)) { mask >>= 1; ++ch.shift; }
  ch.max = mask;
  return ch;
}

// The server's pixels to RGBA with opaque alpha, `rows` rows into `dst` (packed RGBA rows of
// `width` pixels). The common little-endian 8-8-8 layout takes a word-at-a-time path the compiler
// turns into vector code; every other true-colour layout goes through its channel masks.
void convert_rows(const uint8_t* data, std::size_t stride, const PixelFormat& f, uint32_t width, uint32_t rows,
                  uint8_t* dst) noexcept {
  const uint32_t w = width, h = rows;
  const bool bgrx = f.bits_per_pixel == 32 && !f.msb_first && f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 &&
                    f.masks[2] == 0xFF;
  if (bgrx) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* s = data + y * stride;
      uint8_t* d = dst + std::size_t(y) * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v;
        std::memcpy(&v, s + std::size_t(x) * 4, 4);
        // 0xXXRRGGBB in memory as B,G,R,X becomes R,G,B,255: swap the outer bytes, set alpha.
        v = ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(d + std::size_t(x) * 4, &v, 4);
      }
    }
    return;
  }
  const Channel ch[3] = {channel_of(f.masks[0]), channel_of(f.masks[1]), channel_of(f.masks[2])};
  const unsigned bytes = f.bits_per_pixel / 8;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = data + y * stride;
    uint8_t* d = dst + std::size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, s += bytes, d += 4) {
      uint32_t v = 0;
      for (unsigned b = 0; b < bytes; ++b) {
        unsigned k = f.msb_first ? b : bytes - 1 - b;
        v = (v << 8) | s[k];
      }
      for (int c = 0; c < 3; ++c) {
        uint32_t raw = (v >> ch[c].shift) & ch[c].max;
        d[c] = static_cast<uint8_t>(ch[c].max == 255 ? raw : (raw * 255 + ch[c].max / 2) / ch[c].max);
      }
      d[3] = 255;
    }
  }
}

// A whole screen is converted in bands of rows on a few threads.
void convert(const uint8_t* data, std::size_t stride, const PixelFormat& f, uint32_t width, uint32_t rows,
             uint8_t* dst) {
  const std::size_t out_row = std::size_t(width) * 4;
  detail::run_bands(rows, detail::band_count(rows, out_row * rows), [&](unsigned, std::size_t first, std::size_t end) {
    convert_rows(data + first * stride, stride, f, width, static_cast<uint32_t>(end - first), dst + first * out_row);
  });
}

// The shared segment is marked for removal right after attaching, so it cannot outlive us even
// if the process dies mid-capture.
struct ShmSegment {
  int id = -1;
  uint8_t* addr = nullptr;
  ~ShmSegment() {
    if (addr) shmdt(addr);
  }
};

bool capture_shm(X11Session& s, const PixelFormat& f, int16_t x, int16_t y, Image& out) {
  Reply<xcb_shm_query_version_reply_t> ver(xcb_shm_query_version_reply(s.conn, xcb_shm_query_version(s.conn), nullptr));
  if (!ver) return false;
  const std::size_t stride = stride_of(f, out.width);
  const std::size_t size = stride * out.height;
  ShmSegment seg;
  seg.id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (seg.id < 0) return false;
  void* addr = shmat(seg.id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(seg.id, IPC_RMID, nullptr);
    return false;
  }
  seg.addr = static_cast<uint8_t*>(addr);
  xcb_shm_seg_t xseg = xcb_generate_id(s.conn);
  xcb_generic_error_t* err = xcb_request_check(s.conn, xcb_shm_attach_checked(s.conn, xseg, seg.id, 0));
  shmctl(seg.id, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    return false;  // a server on another machine cannot attach: read through the socket instead
  }
  xcb_generic_error_t* get_err = nullptr;
  Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
      s.conn,
      xcb_shm_get_image(s.conn, s.screen->root, x, y, static_cast<uint16_t>(out.width),
                        static_cast<uint16_t>(out.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, xseg, 0),
      &get_err));
  xcb_shm_detach(s.conn, xseg);
  xcb_flush(s.conn);
  if (get_err) std::free(get_err);
  if (!img) return false;
#ifdef MADV_POPULATE_READ
  // Map the server's pages into our view in one call rather than one page fault per few pages
  // while converting; on a virtual machine that halves the capture. Older kernels refuse the
  // advice, and then the conversion simply faults them in.
  ::madvise(seg.addr, size, MADV_POPULATE_READ);
#endif
  convert(seg.addr, stride, f, out.width, out.height, out.rgba.data());
  return true;
}

Result<Image> capture_get_image(X11Session& s, const PixelFormat& f, int16_t x, int16_t y, Image out) {
  const std::size_t stride = stride_of(f, out.width);
  // In bands, so no single reply grows past a few megabytes.
  const uint32_t band = std::max<uint32_t>(1, static_cast<uint32_t>((4u << 20) / std::max<std::size_t>(stride, 1)));
  for (uint32_t row = 0; row < out.height; row += band) {
    const uint32_t rows = std::min(band, out.height - row);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        s.conn,
        xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root, x, static_cast<int16_t>(y + row),
                      static_cast<uint16_t>(out.width), static_cast<uint16_t>(rows), ~0u),
        &err));
    if (err || !r) {
      int code = err ? err->error_code : 0;
      std::free(err);
      return fail("the X server did not hand out the screen area (error " + std::to_string(code) + ")");
    }
    if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < stride * rows) {
      return fail("the X server answered a short image");
    }
    convert(xcb_get_image_data(r.get()), stride, f, out.width, rows, out.pixel(0, row));
  }
  return out;
}

}  // namespace

Result<std::vector<Monitor>> x11_list_monitors() {
  auto s = connect();
  if (!s) return fail(s.error());
  xcb_connection_t* c = (*s)->conn;
  xcb_screen_t* screen = (*s)->screen;

  std::vector<Monitor> list;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> ver;
  if (ext && ext->present) ver.reset(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
    if (!r) return fail("cannot read the RandR monitors of " + display_name());
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      list.push_back(Monitor{atom_name(c, m->name), m->x, m->y, m->width, m->height, m->primary != 0, *s});
    }
  } else {
    // A server without RandR 1.5 has one monitor: the whole screen.
    list.push_back(Monitor{"screen", 0, 0, screen->width_in_pixels, screen->height_in_pixels, false, *s});
  }
  return list;
}

Result<Image> x11_capture_monitor(const Monitor& m, bool allow_shm) {
  auto* s = dynamic_cast<X11Session*>(m.session.get());
  std::shared_ptr<X11Session> fresh;
  if (!s) {
    auto c = connect();
    if (!c) return fail(c.error());
    fresh = *c;
    s = fresh.get();
  }
  // The X server only has pixels for the area of its screen.
  const int64_t x0 = std::max<int64_t>(m.x, 0), y0 = std::max<int64_t>(m.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(m.x) + m.width, s->screen->width_in_pixels);
  const int64_t y1 = std::min<int64_t>(int64_t(m.y) + m.height, s->screen->height_in_pixels);
  if (x1 <= x0 || y1 <= y0) return fail("monitor " + m.name + " lies outside the X screen");
  if (x1 - x0 != m.width || y1 - y0 != m.height) return fail("monitor " + m.name + " reaches beyond the X screen");

  auto fmt = root_format(s->conn, s->screen);
  if (!fmt) return fail(fmt.error());
  Image out = Image::uninitialized(m.width, m.height);  // both paths below write every pixel
  if (allow_shm && capture_shm(*s, *fmt, static_cast<int16_t>(x0), static_cast<int16_t>(y0), out)) return out;
  return capture_get_image(*s, *fmt, static_cast<int16_t>(x0), static_cast<int16_t>(y0), std::move(out));
}

Result<Image> crop(const Image& whole, int32_t x0, int32_t y0, const Monitor& m) {
  const int64_t left = int64_t(m.x) - x0, top = int64_t(m.y) - y0;
  if (left < 0 || top < 0 || left + m.width > whole.width || top + m.height > whole.height) {
    return fail("monitor " + m.name + " is not inside the captured desktop");
  }
  Image out = Image::uninitialized(m.width, m.height);
  for (uint32_t y = 0; y < m.height; ++y) {
    std::memcpy(out.pixel(0, y), whole.pixel(static_cast<uint32_t>(left), static_cast<uint32_t>(top + y)),
                std::size_t(m.width) * 4);
  }
  return out;
}

}  // namespace brenzo::capture
