#include "tracker/x11.hpp"

#include <cstdlib>
#include <memory>

#include "tracker/text.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::tracker {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Properties are read 1024 32-bit units at a time: 4096 bytes at most.
constexpr uint32_t kPropertyLongs = 1024;

// The reply of a request, or the failure text when the server answered with an error
// (or the connection broke, which gives neither).
template <class Reply, class Cookie, class ReplyFn>
Result<XcbPtr<Reply>> wait(xcb_connection_t* c, Cookie cookie, ReplyFn reply_fn, const char* what) {
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<Reply> reply(reply_fn(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (error) return fail(std::string(what) + ": X error " + std::to_string(error->error_code));
  if (!reply) return fail(std::string(what) + ": no reply");
  return reply;
}

Result<xcb_atom_t> intern_existing(xcb_connection_t* c, const std::string& name) {
  auto reply = wait<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), xcb_intern_atom_reply, "InternAtom");
  if (!reply) return fail(reply.error());
  return (*reply)->atom;
}

Result<XcbPtr<xcb_get_property_reply_t>> get_property(xcb_connection_t* c, uint32_t window, xcb_atom_t property,
                                                      xcb_atom_t type, uint32_t length) {
  return wait<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, window, property, type, 0, length),
                                        xcb_get_property_reply, "GetProperty");
}

std::string_view property_bytes(const xcb_get_property_reply_t* r) {
  return {static_cast<const char*>(xcb_get_property_value(r)),
          static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

// Text properties are 8-bit; a non-empty value of another format is not something we can read.
Result<std::string_view> text_bytes(const xcb_get_property_reply_t* r) {
  if (r->value_len == 0) return std::string_view{};
  if (r->format != 8) return fail("text property of format " + std::to_string(r->format));
  return property_bytes(r);
}

Result<uint32_t> active_window(xcb_connection_t* c, xcb_window_t root) {
  auto atom = intern_existing(c, "_NET_ACTIVE_WINDOW");
  if (!atom) return fail(atom.error());
  if (*atom == XCB_ATOM_NONE) return fail("_NET_ACTIVE_WINDOW unknown");
  auto prop = get_property(c, root, *atom, XCB_ATOM_WINDOW, 1);
  if (!prop) return fail(prop.error());
  const auto* r = prop->get();
  if (r->value_len == 0 || r->format == 0) return fail("no active window");
  if (r->format != 32) return fail("_NET_ACTIVE_WINDOW of format " + std::to_string(r->format));
  return *static_cast<const uint32_t*>(xcb_get_property_value(r));
}

// The pid is not part of the answer, but a window that cannot be asked for it is no window to report.
Result<void> check_pid(xcb_connection_t* c, uint32_t window) {
  auto atom = intern_existing(c, "_NET_WM_PID");
  if (!atom) return fail(atom.error());
  auto prop = get_property(c, window, *atom, XCB_GET_PROPERTY_TYPE_ANY, 1);
  if (!prop) return fail(prop.error());
  const auto* r = prop->get();
  if (r->value_len != 0 && r->format != 32) return fail("_NET_WM_PID of format " + std::to_string(r->format));
  return {};
}

Result<WindowInfo> read_active_window(xcb_connection_t* c) {
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (roots.rem == 0) return fail("no screen");
  const xcb_window_t root = roots.data->root;
  auto window = active_window(c, root);
  if (!window) return fail(window.error());
  if (auto pid = check_pid(c, *window); !pid) return fail(pid.error());
  if (auto geometry = get_window_geometry(c, *window); !geometry) return fail(geometry.error());
  auto title = get_window_title(c, *window);
  if (!title) return fail(title.error());
  auto wm_class = get_wm_class(c, *window);
  if (!wm_class) return fail(wm_class.error());
  const auto parts = split_wm_class(*wm_class);
  return WindowInfo{std::move(*title), parts.empty() ? std::string() : parts.back()};
}

}  // namespace

Result<WindowGeometry> get_window_geometry(xcb_connection_t* c, uint32_t window) {
  auto geometry = wait<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, window), xcb_get_geometry_reply, "GetGeometry");
  if (!geometry) return fail(geometry.error());
  const auto* g = geometry->get();
  auto translated = wait<xcb_translate_coordinates_reply_t>(
      c, xcb_translate_coordinates(c, window, g->root, g->x, g->y), xcb_translate_coordinates_reply,
      "TranslateCoordinates");
  if (!translated) return fail(translated.error());
  return WindowGeometry{(*translated)->dst_x, (*translated)->dst_y, g->width, g->height};
}

Result<std::string> get_window_title(xcb_connection_t* c, uint32_t window) {
  Result<XcbPtr<xcb_get_property_reply_t>> prop = fail("_NET_WM_NAME unknown");
  if (auto atom = intern_existing(c, "_NET_WM_NAME"); atom && *atom != XCB_ATOM_NONE) {
    prop = get_property(c, window, *atom, XCB_GET_PROPERTY_TYPE_ANY, kPropertyLongs);
  }
  // Only a failed request falls back: an empty or absent _NET_WM_NAME is an empty title.
  if (!prop) prop = get_property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kPropertyLongs);
  if (!prop) return fail(prop.error());
  auto bytes = text_bytes(prop->get());
  if (!bytes) return fail(bytes.error());
  return text::from_utf8_lossy(*bytes);
}

Result<std::string> get_wm_class(xcb_connection_t* c, uint32_t window) {
  auto prop = get_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kPropertyLongs);
  if (!prop) return fail(prop.error());
  auto bytes = text_bytes(prop->get());
  if (!bytes) return fail(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return std::string();
  return std::string(*bytes);
}

std::vector<std::string> split_wm_class(std::string_view wm_class) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= wm_class.size()) {
    auto end = wm_class.find('\0', start);
    if (end == std::string_view::npos) end = wm_class.size();
    if (end > start) parts.emplace_back(wm_class.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Result<WindowInfo> x11_active_window() {
  // Every call has its own connection, closed on every path by the owner.
  Connection c(xcb_connect(nullptr, nullptr));
  if (!c || xcb_connection_has_error(c.get())) return fail("cannot connect to the X server");
  return read_active_window(c.get());
}

}  // namespace brenzo::tracker
