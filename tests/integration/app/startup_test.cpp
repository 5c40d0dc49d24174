// The real agent binary: every start-up failure that can be provoked here ends with 101 and one
// line naming its step; an unusable cache folder no longer keeps the agent from starting; a
// window close with tracking off ends with 0; and the window comes up titled, sized and centred
// as configured.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  std::string stderr_path;
  std::filesystem::path home;
};

// How a child is started: its binary and arguments, env entries that replace or ("NAME" alone)
// remove variables, and resource limits set in the child before it runs.
struct Launch {
  std::vector<std::string> env_changes;
  std::vector<std::pair<int, rlim_t>> limits;
  std::vector<std::string> argv = {BRENZO_AGENT_BINARY};
};

// Starts the agent (or the probe) with a private home.
Child start_agent(const Launch& launch) {
  static int n = 0;
  Child c;
  c.home = std::filesystem::temp_directory_path() /
           ("brenzo-startup-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(c.home);
  std::vector<std::string> changes = {"HOME=" + c.home.string(), "XDG_DATA_HOME=" + (c.home / "data").string(),
                                       "XDG_CACHE_HOME=" + (c.home / "cache").string(),
                                       "XDG_CONFIG_HOME=" + (c.home / "config").string(), "NO_AT_BRIDGE=1"};
  changes.insert(changes.begin(), launch.env_changes.begin(), launch.env_changes.end());  // the test's win
  auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string key = key_of(*e);
    bool replaced = key.rfind("XDG_", 0) == 0;
    for (const auto& change : changes) replaced = replaced || key_of(change) == key;
    if (!replaced) env.push_back(*e);
  }
  for (const auto& change : changes) {
    bool seen = false;
    for (const auto& kv : env) seen = seen || key_of(kv) == key_of(change);
    if (!seen && change.find('=') != std::string::npos) env.push_back(change);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launch.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  c.stderr_path = (c.home / "stderr.txt").string();
  const int err_fd = open(c.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  c.pid = fork();
  if (c.pid == 0) {
    dup2(err_fd, 2);
    for (const auto& [resource, value] : launch.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(err_fd);
  EXPECT_GT(c.pid, 0);
  return c;
}

// Waits (bounded) for the child's exit status; kills it past the limit.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Kills the child when a test ends early (a failed assertion) so that no agent outlives it:
// one left running holds the test runner's output pipe open, and the whole run waits for it.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

std::string window_name(xcb_connection_t* c, xcb_window_t w) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
  std::string s;
  if (r) s.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
  free(r);
  return s;
}

// Asks the window to close as a window manager would: WM_DELETE_WINDOW.
void close_as_window_manager(xcb_connection_t* c, xcb_window_t w) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom(c, "WM_PROTOCOLS");
  ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

// Finds a mapped top-level window of that title (bounded wait).
xcb_window_t find_window(xcb_connection_t* c, const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  while (std::chrono::steady_clock::now() < deadline) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
      xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attr);
        if (viewable && window_name(c, kids[i]) == title) {
          xcb_window_t w = kids[i];
          free(tree);
          return w;
        }
      }
      free(tree);
    }
    std::this_thread::sleep_for(100ms);
  }
  return XCB_NONE;
}

// Each failure ends start-up with 101 and reports its own text behind the step where it arose.
TEST(Startup, EachFailureEndsWith101AndNamesItsStep) {
  struct Row {
    const char* what;
    Launch launch;
    std::vector<std::string> lines;  // each must appear, from its start, on a line of its own
  };
  const std::vector<Row> rows = {
      {"no display",
       {{"DISPLAY", "WAYLAND_DISPLAY"}, {}},
       {"[start-up] display: Failed to setup app: cannot open a display for the window"}},
      // A default thread stack of 2 GiB within 3 GiB of address space: the runtime's first thread
      // still fits, a second such thread (the desktop-theme watcher's) does not.
      {"a thread that cannot be created",
       {{}, {{RLIMIT_STACK, rlim_t{2} << 30}, {RLIMIT_AS, rlim_t{3} << 30}}},
       {"[start-up] desktop-theme watcher: unable to create its thread: Resource temporarily unavailable"}},
      {"the context cannot be built",
       {{}, {}, {BRENZO_STARTUP_PROBE, "context"}},
       {"[start-up] context thread: the configuration could not be read",
        "[start-up] context thread: the generated application context failed during creation"}},
      {"the setup hook fails",
       {{}, {}, {BRENZO_STARTUP_PROBE, "setup"}},
       {"[start-up] setup hook: Failed to setup app: error encountered during setup hook: the tray icon could not be "
        "created"}},
  };
  for (const Row& row : rows) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space at start: it cannot run under a limit.
    if (!row.launch.limits.empty()) {
      std::fprintf(stderr, "skipped under AddressSanitizer: %s\n", row.what);
      continue;
    }
#endif
    auto child = start_agent(row.launch);
    const int status = wait_exit(child.pid, 60s);
    const std::string err = slurp(child.stderr_path);
    EXPECT_EQ(status, 101) << row.what << ":\n" << err;
    for (const auto& line : row.lines) {
      EXPECT_TRUE(err.rfind(line, 0) == 0 || err.find("\n" + line) != std::string::npos) << row.what << ":\n" << err;
    }
  }
}

TEST(Startup, WindowIsCentredAndClosingWithTrackingOffEndsWith0) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  auto child = start_agent(Launch{});
  KillOnExit guard{child.pid};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = find_window(c, "Brenzotrak Agent", 30s);
  ASSERT_NE(w, XCB_NONE) << slurp(child.stderr_path);

  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  ASSERT_NE(geo, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  EXPECT_EQ(geo->width, 380);
  EXPECT_EQ(geo->height, 640);
  EXPECT_EQ(geo->x, (screen->width_in_pixels - 380) / 2);
  EXPECT_EQ(geo->y, (screen->height_in_pixels - 640) / 2);
  free(geo);

  // The minimum size reaches the window manager through WM_NORMAL_HINTS.
  auto* hints = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_ANY, 0, 18), nullptr);
  ASSERT_NE(hints, nullptr);
  ASSERT_GE(xcb_get_property_value_length(hints), 7 * 4);
  const uint32_t* h = static_cast<const uint32_t*>(xcb_get_property_value(hints));
  EXPECT_TRUE(h[0] & (1u << 4)) << "PMinSize set";
  EXPECT_EQ(h[5], 360u);
  EXPECT_EQ(h[6], 560u);
  free(hints);

  close_as_window_manager(c, w);
  EXPECT_EQ(wait_exit(child.pid, 30s), 0) << slurp(child.stderr_path);
  xcb_disconnect(c);
}

// A cache folder that cannot be used (here a plain file stands where the folder should be) held
// only the tray icon's file: the icon now goes to the runtime folder and the agent starts.
TEST(Startup, AnUnusableCacheFolderDoesNotStopTheAgent) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  const auto spot = std::filesystem::temp_directory_path() / ("brenzo-startup-cache-" + std::to_string(getpid()));
  std::filesystem::create_directories(spot / "run");
  std::filesystem::permissions(spot / "run", std::filesystem::perms::owner_all);
  std::ofstream(spot / "cache") << "not a folder";
  auto child = start_agent(
      Launch{{"XDG_CACHE_HOME=" + (spot / "cache").string(), "XDG_RUNTIME_DIR=" + (spot / "run").string()}, {}});
  KillOnExit guard{child.pid};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = find_window(c, "Brenzotrak Agent", 30s);
  EXPECT_NE(w, XCB_NONE) << slurp(child.stderr_path);
  // The window may show before the setup step has built the tray: wait for the icon (bounded).
  const auto icons = spot / "run" / "brenzotrak-agent" / "tray";
  auto has_icon = [&] { return std::filesystem::exists(icons) && !std::filesystem::is_empty(icons); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!has_icon() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(has_icon()) << slurp(child.stderr_path);
  if (w != XCB_NONE) close_as_window_manager(c, w);
  EXPECT_EQ(wait_exit(child.pid, 30s), 0) << slurp(child.stderr_path);
  xcb_disconnect(c);
  std::filesystem::remove_all(spot);
}

}  // namespace
