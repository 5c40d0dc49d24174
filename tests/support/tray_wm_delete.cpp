// Asks a top-level window to close the way a window manager does (WM_DELETE_WINDOW).
// Usage: tray_wm_delete TITLE [PID]   — the window with that title (and _NET_WM_PID, when given).
// Exits 0 once the message is sent, 1 when no such window shows up within 15 seconds.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Each xcb reply is allocated with malloc and owned by the caller, so this deleter releases it
// with free when its Reply goes out of scope.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// The 0 argument is only_if_exists off, so the server creates the atom if needed; a failed request
// yields XCB_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
  return r ? r->atom : XCB_NONE;
}

// Reads at most 256 32-bit units (1024 bytes) of WM_NAME of any type, so a longer title arrives
// cut short. A missing window or error gives "", which never matches a non-empty title.
std::string title_of(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr));
  if (!r) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
}

// Gives -1 unless the property holds exactly one 4-byte CARDINAL. Because main only compares
// against a positive pid, a window without _NET_WM_PID is skipped whenever a PID is given.
long pid_of(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_pid) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!r || xcb_get_property_value_length(r.get()) != 4) return -1;
  return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tray_wm_delete TITLE [PID]\n");
    return 2;
  }
  const std::string title = argv[1];
  // A pid of 0, whether absent or unreadable by atol, turns off the PID test in the match below.
  const long pid = argc > 2 ? std::atol(argv[2]) : 0;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tray_wm_delete: no X display\n");
    return 2;
  }
  // Only the direct children of the first screen's root are examined.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The tree is queried again every 100 ms, because the window may appear after this program
  // starts.
  while (std::chrono::steady_clock::now() < deadline) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    // A failed query counts as no children, so the loop simply retries on the next round.
    const int n = tree ? xcb_query_tree_children_length(tree.get()) : 0;
    xcb_window_t* kids = tree ? xcb_query_tree_children(tree.get()) : nullptr;
    for (int i = 0; i < n; ++i) {
      if (title_of(c, kids[i]) != title || (pid > 0 && pid_of(c, kids[i], net_wm_pid) != pid)) continue;
      // ICCCM client message: format 32, type WM_PROTOCOLS, the WM_DELETE_WINDOW atom as the first
      // word and a timestamp as the second.
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = kids[i];
      ev.type = atom(c, "WM_PROTOCOLS");
      ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
      ev.data.data32[1] = XCB_CURRENT_TIME;
      // With an empty event mask, X delivers the event to the client that created the window. Only
      // the first matching child receives it.
      xcb_send_event(c, 0, kids[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
      xcb_flush(c);
      // A round trip, so the server has handled the event before this client goes.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      xcb_disconnect(c);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  xcb_disconnect(c);
  std::fprintf(stderr, "tray_wm_delete: no window titled \"%s\"\n", title.c_str());
  return 1;
}
