// Our own client of wlroots' screencopy protocol (zwlr_screencopy_manager_v1), written from the
// protocol's public description: the interface tables below are what a protocol code generator
// would emit, kept to the requests and events we use.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/backends.hpp"
#include "capture/wayland_services.hpp"
#include "platform/fd.hpp"

namespace brenzo::capture {
namespace {

// --- interface tables ---

extern const wl_interface screencopy_frame_interface;

// Argument types for capture_output, in the order of its signature "nio": the new frame, the
// overlay-cursor integer (no type) and the wl_output to copy.
const wl_interface* capture_output_types[] = {&screencopy_frame_interface, nullptr, &wl_output_interface};
// Same for capture_output_region, whose four trailing integers are the region's position and size.
const wl_interface* capture_region_types[] = {&screencopy_frame_interface, nullptr, &wl_output_interface,
                                              nullptr, nullptr, nullptr, nullptr};
// Shared by copy and copy_with_damage; the leading "2" in the latter's signature is the version it
// appeared in, not an argument, so one object type is enough.
const wl_interface* buffer_types[] = {&wl_buffer_interface};
// Four empty entries cover every message given this array: none has more than four arguments.
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr};

// Array order defines the request opcodes: capture_output is 0 and destroy is 2, which
// kManagerCaptureOutput and kManagerDestroy must match.
const wl_message manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_region_types},
    {"destroy", "", no_types},
};
const wl_message frame_requests[] = {
    {"copy", "o", buffer_types},
    {"destroy", "", no_types},
    {"copy_with_damage", "2o", buffer_types},
};
// libwayland calls the listener entry at the event's index, so this order must match the fields of
// FrameListener; "3" marks events sent only from version 3.
const wl_message frame_events[] = {
    {"buffer", "uuuu", no_types},       {"flags", "u", no_types},         {"ready", "uuu", no_types},
    {"failed", "", no_types},           {"damage", "2uuuu", no_types},    {"linux_dmabuf", "3uuu", no_types},
    {"buffer_done", "3", no_types},
};

// Version 3 with the three requests and seven events listed above.
const wl_interface screencopy_frame_interface = {"zwlr_screencopy_frame_v1", 3, 3, frame_requests, 7, frame_events};
// The manager has requests only; frames carry all the events.
const wl_interface screencopy_manager_interface = {"zwlr_screencopy_manager_v1", 3, 3, manager_requests, 0, nullptr};

// xdg-output: where each output sits in the desktop's layout. wl_output's own geometry event does
// not say so on every compositor, and Xwayland places its RandR monitors by these positions.
extern const wl_interface xdg_output_interface;
const wl_interface* get_xdg_output_types[] = {&xdg_output_interface, &wl_output_interface};
const wl_message xdg_manager_requests[] = {
    {"destroy", "", no_types},
    {"get_xdg_output", "no", get_xdg_output_types},
};
const wl_message xdg_output_requests[] = {{"destroy", "", no_types}};
const wl_message xdg_output_events[] = {
    {"logical_position", "ii", no_types}, {"logical_size", "ii", no_types}, {"done", "", no_types},
    {"name", "2s", no_types},             {"description", "2s", no_types},
};
// name and description are since-version-2 events, so they only arrive when the manager is bound
// at version 2 or later.
const wl_interface xdg_output_interface = {"zxdg_output_v1", 3, 1, xdg_output_requests, 5, xdg_output_events};
const wl_interface xdg_output_manager_interface = {"zxdg_output_manager_v1", 3, 2, xdg_manager_requests, 0, nullptr};
// Opcodes are indices into xdg_manager_requests and xdg_output_requests.
constexpr uint32_t kXdgManagerDestroy = 0, kXdgManagerGetOutput = 1, kXdgOutputDestroy = 0;

constexpr uint32_t kManagerCaptureOutput = 0;
constexpr uint32_t kManagerDestroy = 2;
constexpr uint32_t kFrameCopy = 0;
constexpr uint32_t kFrameDestroy = 1;
// Bit of the frame's flags event: the compositor wrote rows bottom first, and to_rgba reads them
// in reverse.
constexpr uint32_t kFlagYInvert = 1;

// wl_shm formats we can turn into RGBA: the two 32-bit orders in either alpha flavour.
constexpr uint32_t kArgb8888 = 0, kXrgb8888 = 1;
constexpr uint32_t kAbgr8888 = 0x34324241, kXbgr8888 = 0x34324258;
// wl_shm formats name a little-endian 32-bit word, so ARGB8888 and XRGB8888 lie in memory as B, G,
// R, A and need red and blue swapped; the ABGR pair already lies as R, G, B, A.
bool is_bgra_in_memory(uint32_t f) { return f == kArgb8888 || f == kXrgb8888; }
bool is_rgba_in_memory(uint32_t f) { return f == kAbgr8888 || f == kXbgr8888; }

// --- connection state ---

struct Output {
  // Filled by the wl_output and xdg-output listeners during the second roundtrip; match_output
  // prefers the logical position when have_logical is set and falls back to x and y from geometry.
  wl_output* proxy = nullptr;
  wl_proxy* xdg = nullptr;
  uint32_t xdg_version = 0;
  bool have_logical = false;
  int32_t logical_x = 0, logical_y = 0;
  std::string name;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
};

// One capture's state, written by frame_listener callbacks; version decides whether buffer_done or
// the first usable buffer ends the buffer description.
struct Frame {
  bool have_buffer = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  uint32_t version = 1;
  bool buffers_done = false;
  uint32_t flags = 0;
  bool ready = false;
  bool failed = false;
};

// Owns every proxy of one short-lived connection; the destructor releases child objects before
// their managers and disconnects the display last, after no proxy is left.
struct Conn {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_proxy* manager = nullptr;
  uint32_t manager_version = 0;
  wl_proxy* xdg_manager = nullptr;
  uint32_t xdg_manager_version = 0;
  std::vector<std::unique_ptr<Output>> outputs;

  ~Conn() {
    for (auto& o : outputs) {
      // WL_MARSHAL_FLAG_DESTROY sends the destroy request and frees the proxy in the same call.
      if (o->xdg) wl_proxy_marshal_flags(o->xdg, kXdgOutputDestroy, nullptr, o->xdg_version, WL_MARSHAL_FLAG_DESTROY);
      if (o->proxy) wl_output_destroy(o->proxy);
    }
    if (xdg_manager) {
      wl_proxy_marshal_flags(xdg_manager, kXdgManagerDestroy, nullptr, xdg_manager_version, WL_MARSHAL_FLAG_DESTROY);
    }
    if (manager) wl_proxy_marshal_flags(manager, kManagerDestroy, nullptr, manager_version, WL_MARSHAL_FLAG_DESTROY);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

// Only the position is kept, as the fallback for outputs without xdg-output.
void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}
// Only the current mode sets the size; other advertised modes are ignored.
void on_mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->width = w;
    o->height = h;
  }
}
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}
// The name event exists from wl_output version 4, which is why outputs are bound at up to version
// 4.
void on_name(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name ? name : ""; }
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener output_listener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

// Binds the first wl_shm, screencopy manager and xdg-output manager seen, capping versions at 3,
// the highest the tables above describe; every wl_output is bound.
void on_global(void* data, wl_registry* reg, uint32_t id, const char* iface, uint32_t version) {
  auto* c = static_cast<Conn*>(data);
  std::string_view name(iface);
  if (name == wl_shm_interface.name && !c->shm) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(reg, id, &wl_shm_interface, 1));
  } else if (name == screencopy_manager_interface.name && !c->manager) {
    c->manager_version = std::min(version, 3u);
    c->manager = static_cast<wl_proxy*>(wl_registry_bind(reg, id, &screencopy_manager_interface, c->manager_version));
  } else if (name == xdg_output_manager_interface.name && !c->xdg_manager) {
    c->xdg_manager_version = std::min(version, 3u);
    c->xdg_manager = static_cast<wl_proxy*>(wl_registry_bind(reg, id, &xdg_output_manager_interface, c->xdg_manager_version));
  } else if (name == wl_output_interface.name) {
    // Each Output sits behind a unique_ptr so the address given as listener data stays valid while
    // the vector grows.
    auto o = std::make_unique<Output>();
    o->proxy = static_cast<wl_output*>(wl_registry_bind(reg, id, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(o->proxy, &output_listener, o.get());
    c->outputs.push_back(std::move(o));
  }
}
// Removals are ignored: the connection lives only for one capture.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_logical_position(void* data, wl_proxy*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->have_logical = true;
  o->logical_x = x;
  o->logical_y = y;
}
void on_logical_size(void*, wl_proxy*, int32_t, int32_t) {}
void on_xdg_done(void*, wl_proxy*) {}
// Keeps a name already set by wl_output, so xdg-output only supplies one when wl_output had none.
void on_xdg_name(void* data, wl_proxy*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->name.empty() && name) o->name = name;
}
void on_xdg_description(void*, wl_proxy*, const char*) {}
// Laid out in xdg-output event order; wl_proxy_add_listener takes it as an array of function
// pointers.
struct XdgOutputListener {
  void (*logical_position)(void*, wl_proxy*, int32_t, int32_t);
  void (*logical_size)(void*, wl_proxy*, int32_t, int32_t);
  void (*done)(void*, wl_proxy*);
  void (*name)(void*, wl_proxy*, const char*);
  void (*description)(void*, wl_proxy*, const char*);
};
const XdgOutputListener xdg_output_listener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                               on_xdg_description};

void on_buffer(void* data, wl_proxy*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  // Several shm formats may be offered; keep the first one we can convert.
  if (f->have_buffer || !(is_bgra_in_memory(format) || is_rgba_in_memory(format))) return;
  f->have_buffer = true;
  f->format = format;
  f->width = w;
  f->height = h;
  f->stride = stride;
}
void on_flags(void* data, wl_proxy*, uint32_t flags) { static_cast<Frame*>(data)->flags = flags; }
void on_ready(void* data, wl_proxy*, uint32_t, uint32_t, uint32_t) { static_cast<Frame*>(data)->ready = true; }
void on_failed(void* data, wl_proxy*) { static_cast<Frame*>(data)->failed = true; }
void on_damage(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, wl_proxy*, uint32_t, uint32_t, uint32_t) {}
// Sent only from version 3, after every buffer kind has been listed.
void on_buffer_done(void* data, wl_proxy*) { static_cast<Frame*>(data)->buffers_done = true; }

// Field order must follow frame_events, as the index of each event selects its entry here.
struct FrameListener {
  void (*buffer)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void*, wl_proxy*, uint32_t);
  void (*ready)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, wl_proxy*);
  void (*damage)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void*, wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void*, wl_proxy*);
};
const FrameListener frame_listener = {on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

// One deadline built from this covers the whole capture: both roundtrips, the buffer description
// and the copy share the same five seconds.
constexpr auto kWaylandTimeout = std::chrono::seconds(5);

// Dispatches events until done() holds, the connection breaks, or the deadline passes.
template <class Pred>
Result<void> dispatch_until(wl_display* d, Pred done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    // prepare_read fails while events are already queued; those are dispatched first, and the
    // predicate is checked again since they may have finished the wait.
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return fail("the compositor closed the connection");
      if (done()) return {};
    }
    // Requests must reach the compositor before blocking on its answer.
    wl_display_flush(d);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    // With no time left the poll is skipped and r = 0 counts as a timeout.
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r <= 0) {
      // A prepared read must be cancelled on every path that does not call wl_display_read_events.
      wl_display_cancel_read(d);
      // An interrupted poll goes round again, recomputing the time left from the same deadline.
      if (r < 0 && errno == EINTR) continue;
      return fail("the compositor did not answer in time");
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) {
      return fail("the compositor closed the connection");
    }
  }
  return {};
}

// The sync callback's done event comes after the compositor has answered every earlier request, so
// once it fires all events caused by those requests have been dispatched.
Result<void> roundtrip(wl_display* d, std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  wl_callback* cb = wl_display_sync(d);
  // A captureless lambda converts to the plain function pointer the listener needs.
  static const wl_callback_listener l = {[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(cb, &l, &done);
  auto r = dispatch_until(d, [&] { return done; }, deadline);
  wl_callback_destroy(cb);
  return r;
}

// Picks the output by name, then by position, logical when xdg-output reported one; e.g. a monitor
// at (1920, 0) matches an unnamed output whose logical position is (1920, 0). A lone output is
// used whatever it reports; otherwise nullptr.
const Output* match_output(const Conn& c, const Monitor& m) {
  for (auto& o : c.outputs)
    if (!o->name.empty() && o->name == m.name) return o.get();
  for (auto& o : c.outputs) {
    int32_t x = o->have_logical ? o->logical_x : o->x;
    int32_t y = o->have_logical ? o->logical_y : o->y;
    if (x == m.x && y == m.y) return o.get();
  }
  if (c.outputs.size() == 1) return c.outputs.front().get();
  return nullptr;
}

// Unmaps on every return path of copy_frame; MAP_FAILED marks nothing mapped.
struct Mapping {
  void* addr = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};

Image to_rgba(const uint8_t* data, const Frame& f) {
  // Rows are addressed by stride, which may exceed width * 4 when the compositor pads them.
  Image img = Image::uninitialized(f.width, f.height);  // every pixel is written below
  const bool bgra = is_bgra_in_memory(f.format);
  // A whole output in bands of rows on a few threads: the copy is bound by memory traffic.
  detail::run_bands(f.height, detail::band_count(f.height, img.rgba.size()), [&](unsigned, std::size_t first, std::size_t end) {
    for (auto y = static_cast<uint32_t>(first); y < end; ++y) {
      // With Y inverted and height 1080, output row 0 reads source row 1079.
      uint32_t src_y = (f.flags & kFlagYInvert) ? f.height - 1 - y : y;
      const uint8_t* s = data + std::size_t(src_y) * f.stride;
      uint8_t* d = img.pixel(0, y);
      for (uint32_t x = 0; x < f.width; ++x, s += 4, d += 4) {
        d[0] = bgra ? s[2] : s[0];
        d[1] = s[1];
        d[2] = bgra ? s[0] : s[2];
        d[3] = 255;  // the screen is opaque whatever the buffer's alpha says
      }
    }
  });
  return img;
}

Result<Image> copy_frame(Conn& c, const Output& out, std::chrono::steady_clock::time_point deadline) {
  Frame f;
  f.version = c.manager_version;
  // The nullptr fills the new frame's id and the 0 is the overlay-cursor argument, so the pointer
  // is left out of the copy.
  auto* frame = wl_proxy_marshal_flags(c.manager, kManagerCaptureOutput, &screencopy_frame_interface,
                                       c.manager_version, 0, nullptr, 0, out.proxy);
  if (!frame) return fail("cannot ask for a frame");
  struct FrameGuard {
    wl_proxy* p;
    uint32_t v;
    ~FrameGuard() { wl_proxy_marshal_flags(p, kFrameDestroy, nullptr, v, WL_MARSHAL_FLAG_DESTROY); }
  } guard{frame, c.manager_version};
  // The cast is how wl_proxy_add_listener takes a listener struct of function pointers.
  wl_proxy_add_listener(frame, reinterpret_cast<void (**)(void)>(const_cast<FrameListener*>(&frame_listener)), &f);

  // Version 3 lists every buffer kind and then says it is done; earlier versions send one.
  auto described = dispatch_until(
      c.display, [&] { return f.failed || (f.version >= 3 ? f.buffers_done : f.have_buffer); }, deadline);
  if (!described) return fail(described.error());
  if (f.failed) return fail("the compositor refused to copy the output");
  if (!f.have_buffer) return fail("the compositor offers no shared-memory format we can read");
  // Each row must hold width four-byte pixels: a width of 1920 needs a stride of at least 7680.
  if (f.stride < f.width * 4) return fail("the compositor described an impossible buffer");

  const std::size_t size = std::size_t(f.stride) * f.height;
  // The compositor writes into this memfd through the shared pool; MFD_CLOEXEC keeps it out of
  // child processes.
  Fd fd(::memfd_create("brenzo-screencopy", MFD_CLOEXEC));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail("cannot make a shared buffer");
  Mapping map;
  map.size = size;
  map.addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map.addr == MAP_FAILED) return fail("cannot map a shared buffer");

  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd.get(), static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(f.width), static_cast<int32_t>(f.height),
                                                static_cast<int32_t>(f.stride), f.format);
  // Destroying the pool right away is allowed by wl_shm: its memory stays in use while the buffer
  // made from it exists.
  wl_shm_pool_destroy(pool);
  // The buffer passed here must match the format, size and stride that on_buffer recorded.
  wl_proxy_marshal_flags(frame, kFrameCopy, nullptr, c.manager_version, 0, buffer);
  auto copied = dispatch_until(c.display, [&] { return f.ready || f.failed; }, deadline);
  // The buffer is released once the copy has ended; the pixels remain in the mapping.
  wl_buffer_destroy(buffer);
  if (!copied) return fail(copied.error());
  if (f.failed) return fail("the compositor failed to copy the output");
  // The mapping and the memfd are released only after the conversion has read them.
  return to_rgba(static_cast<const uint8_t*>(map.addr), f);
}

}  // namespace

// Connects to the display WAYLAND_DISPLAY names, then needs two roundtrips: the first lists and
// binds globals, and the second, after the xdg-output requests, delivers every output's properties
// before matching.
Result<Image> wlr_screencopy_capture(const Monitor& m) {
  Conn c;
  c.display = wl_display_connect(nullptr);
  if (!c.display) return fail("cannot connect to the Wayland compositor");
  const auto deadline = std::chrono::steady_clock::now() + kWaylandTimeout;
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &registry_listener, &c);
  if (auto r = roundtrip(c.display, deadline); !r) return fail(r.error());
  if (!c.manager) return fail("the compositor does not offer screencopy");
  if (!c.shm) return fail("the compositor offers no shared memory");
  if (c.xdg_manager) {
    for (auto& o : c.outputs) {
      o->xdg_version = c.xdg_manager_version;
      // nullptr stands for the new xdg output's id; the wl_output being described follows.
      o->xdg = wl_proxy_marshal_flags(c.xdg_manager, kXdgManagerGetOutput, &xdg_output_interface,
                                      c.xdg_manager_version, 0, nullptr, o->proxy);
      if (o->xdg) {
        wl_proxy_add_listener(o->xdg, reinterpret_cast<void (**)(void)>(const_cast<XdgOutputListener*>(&xdg_output_listener)),
                              o.get());
      }
    }
  }
  // Delivers the wl_output and xdg-output events that match_output relies on.
  if (auto r = roundtrip(c.display, deadline); !r) return fail(r.error());  // output descriptions
  const Output* out = match_output(c, m);
  if (!out) return fail("no Wayland output matches monitor " + m.name);
  return copy_frame(c, *out, deadline);
}

}  // namespace brenzo::capture
