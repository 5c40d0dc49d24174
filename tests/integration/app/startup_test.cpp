// The real agent binary: start-up failure ends with 101, a window close with tracking off with 0,
// and the window comes up titled, sized and centred as configured.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  std::string stderr_path;
};

// Starts the agent with a private home; env entries replace or ("NAME" alone) remove variables.
Child start_agent(const std::vector<std::string>& env_changes) {
  static int n = 0;
  auto home = std::filesystem::temp_directory_path() / ("brenzo-startup-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(home);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = key == "HOME" || key.rfind("XDG_", 0) == 0;
    for (const auto& c : env_changes) replaced = replaced || c.substr(0, c.find('=')) == key;
    if (!replaced) env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("NO_AT_BRIDGE=1");
  for (const auto& c : env_changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  Child c;
  c.stderr_path = (home / "stderr.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, c.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(BRENZO_AGENT_BINARY), nullptr};
  EXPECT_EQ(posix_spawn(&c.pid, BRENZO_AGENT_BINARY, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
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

TEST(Startup, NoDisplayEndsWith101AndSaysWhy) {
  auto child = start_agent({"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(wait_exit(child.pid, 30s), 101);
  EXPECT_NE(slurp(child.stderr_path).find("Failed to setup app: "), std::string::npos) << slurp(child.stderr_path);
}

TEST(Startup, WindowIsCentredAndClosingWithTrackingOffEndsWith0) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under the suite's X server";
  auto child = start_agent({});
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

  // Close as a window manager would: WM_DELETE_WINDOW.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom(c, "WM_PROTOCOLS");
  ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
  EXPECT_EQ(wait_exit(child.pid, 30s), 0) << slurp(child.stderr_path);
  xcb_disconnect(c);
}

}  // namespace
