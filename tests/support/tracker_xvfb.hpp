#pragma once
// A private Xvfb for one test, so tests that set _NET_ACTIVE_WINDOW on the root window
// never meet each other (or other modules' tests) on a shared display.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/tracker_process.hpp"

namespace brenzo::tracker_test {

class PrivateXvfb {
 public:
  PrivateXvfb()
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}) {
    if (auto number = server_.next_line(std::chrono::seconds(15))) display_ = ":" + *number;
  }
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  void kill() { server_.stop(); }

 private:
  ChildProcess server_;
  std::string display_;
};

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The test's own connection, used to make windows and set properties the way clients do.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data->root;
  }
  bool ok() const { return c_ && !xcb_connection_has_error(c_.get()); }
  xcb_connection_t* get() const { return c_.get(); }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_.get(), xcb_intern_atom(c_.get(), 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  xcb_window_t create_window() {
    const xcb_window_t w = xcb_generate_id(c_.get());
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, w, root_, 10, 20, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_.get(), w);
    return w;
  }

  void set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format, const void* data, uint32_t units) {
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, w, property, type, format, units, data);
  }
  void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& bytes) {
    set(w, property, type, 8, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  void set_active(xcb_window_t w) {
    set(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, &w, 1);
  }
  void destroy(xcb_window_t w) { xcb_destroy_window(c_.get(), w); }

  // Waits until the server has handled everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr)); }

 private:
  XcbConnection c_;
  xcb_window_t root_ = XCB_NONE;
};

}  // namespace brenzo::tracker_test
