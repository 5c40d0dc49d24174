// The active-window query on X11, per call, beside xdotool asking the same X server as a whole
// process, in one run. Puts its own browser window up as the active one (no window manager runs
// under Xvfb), so both read the same window.
// Usage (DISPLAY set, WAYLAND_DISPLAY is ignored): tracker_active_window_bench [CALLS] [PROCESSES]
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tracker/tracker.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using brenzo::tracker::query_active_window;
using brenzo::tracker::x11_active_window;

constexpr const char* kTitle = "Docs — example.com - Mozilla Firefox";

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// A browser window made active the way a window manager would mark it.
bool put_up_window(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return false;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8,
                      std::strlen(kTitle), kTitle);
  static const char wm_class[] = "Navigator\0firefox";  // the final NUL ends the second part
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
  uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, active, XCB_ATOM_WINDOW, 32, 1, &w);
  // xdotool asks whether the window manager supports _NET_ACTIVE_WINDOW before reading it.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, intern(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1,
                      &active);
  xcb_map_window(c, w);
  return xcb_flush(c) > 0;
}

// Runs a command to its end, its output to /dev/null; true when it exited with 0.
bool run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Figures {
  double p10, p50, p90;  // microseconds
};

template <class F>
Figures measure(int n, F&& one) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    one();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  return {at(0.1), at(0.5), at(0.9)};
}

void print(const char* what, int n, Figures f) {
  std::printf("%-58s %6d  p10 %9.1f  p50 %9.1f  p90 %9.1f  µs\n", what, n, f.p10, f.p50, f.p90);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  int processes = argc > 2 ? std::atoi(argv[2]) : 200;
  unsetenv("WAYLAND_DISPLAY");  // the X11 back-end is the one measured

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) || !put_up_window(c)) {
    std::fprintf(stderr, "[bench] no X server on DISPLAY\n");
    return 1;
  }
  auto check = query_active_window();
  if (!check) {
    std::fprintf(stderr, "[bench] the query failed: %s\n", check.error().c_str());
    return 1;
  }
  std::printf("answer: %s\n", brenzo::tracker::to_json(*check).dump().c_str());

  std::vector<std::string> peer = {"xdotool", "getactivewindow", "getwindowname", "getwindowclassname"};
  if (!run_quiet(peer)) {
    // xdotool before 3.2021 has no getwindowclassname: the peer then reads the title only,
    // less work than our query does.
    std::printf("note: this xdotool has no getwindowclassname; timing `xdotool getactivewindow getwindowname`\n");
    peer.pop_back();
    if (!run_quiet(peer)) {
      std::fprintf(stderr, "[bench] xdotool failed\n");
      return 1;
    }
  }

  for (int i = 0; i < 100; ++i) (void)query_active_window();  // warm caches and the allocator
  Figures ours = measure(calls, [] { (void)query_active_window(); });
  Figures backend = measure(calls, [] { (void)x11_active_window(); });
  Figures xdo = measure(processes, [&] { run_quiet(peer); });

  std::string peer_name;
  for (const auto& a : peer) peer_name += (peer_name.empty() ? "" : " ") + a;
  std::printf("\n%-58s %6s\n", "per call", "runs");
  print("query_active_window (connect, read, infer url, time)", calls, ours);
  print("x11_active_window alone", calls, backend);
  print(("`" + peer_name + "` as a process").c_str(), processes, xdo);
  std::printf("\nxdotool process / our query, p50: %.1f x\n", xdo.p50 / ours.p50);
  xcb_disconnect(c);
  return 0;
}
