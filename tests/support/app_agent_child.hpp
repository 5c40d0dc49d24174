#pragma once
// The real agent binary as a child of a test: started with a home folder of the test's choosing
// (several starts may share one), its stderr in a file, its exit status waited for with a bound,
// and its top-level X window found by the process id it carries.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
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

namespace agent_child {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  std::string stderr_path;
};

// Starts `argv` with HOME and the XDG folders under `home`. `env_changes` replace variables
// ("NAME=value") or remove them ("NAME" alone); they win over the defaults. `limits` are resource
// limits set in the child before it runs (it ends with 126 when one cannot be set); `ignored` are
// signals it starts with ignored, as `nohup` or a script's background job would start it.
inline Child start(const std::filesystem::path& home, const std::string& name, std::vector<std::string> argv,
                   const std::vector<std::string>& env_changes = {},
                   const std::vector<std::pair<int, rlim_t>>& limits = {}, const std::filesystem::path& cwd = {},
                   const std::vector<int>& ignored = {}) {
  std::filesystem::create_directories(home);
  std::vector<std::string> changes = env_changes;
  for (const std::string& kv : {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                "XDG_CACHE_HOME=" + (home / "cache").string(),
                                "XDG_CONFIG_HOME=" + (home / "config").string(), std::string("NO_AT_BRIDGE=1")}) {
    changes.push_back(kv);
  }
  auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = key_of(*e).rfind("XDG_", 0) == 0;
    for (const auto& change : changes) replaced = replaced || key_of(change) == key_of(*e);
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
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  Child c;
  c.stderr_path = (home / (name + ".stderr")).string();
  const int err_fd = ::open(c.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(err_fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(125);
    for (const auto& [resource, value] : limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) _exit(126);
    }
    for (int signal_number : ignored) ::signal(signal_number, SIG_IGN);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(err_fd);
  return c;
}

// The exit status (128 + signal when killed), or -1 after killing the child past the limit.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) != pid) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

inline bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The children of `pid` whose command name starts with `prefix` (as /proc/<pid>/stat gives it).
inline std::vector<pid_t> children_named(pid_t pid, const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && comm.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

// True while the process exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Kills the child when a test ends early, so that no agent outlives it.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0 && still_running(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

inline bool viewable(xcb_connection_t* c, xcb_window_t w) {
  auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool v = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attr);
  return v;
}

// The viewable top-level window whose _NET_WM_PID is `pid` (bounded wait), or XCB_NONE.
inline xcb_window_t window_of(xcb_connection_t* c, pid_t pid, std::chrono::milliseconds limit) {
  const xcb_atom_t wm_pid = atom(c, "_NET_WM_PID");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    const int n = tree ? xcb_query_tree_children_length(tree) : 0;
    for (int i = 0; i < n; ++i) {
      const xcb_window_t w = xcb_query_tree_children(tree)[i];
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      const bool ours = p && xcb_get_property_value_length(p) == 4 &&
                        *static_cast<const uint32_t*>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
      std::free(p);
      if (ours && viewable(c, w)) {
        std::free(tree);
        return w;
      }
    }
    std::free(tree);
    std::this_thread::sleep_for(100ms);
  }
  return XCB_NONE;
}

// Waits (bounded) until the window's map state is as wanted.
inline bool becomes_viewable(xcb_connection_t* c, xcb_window_t w, bool wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (viewable(c, w) != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Asks the window to close as a window manager would: WM_DELETE_WINDOW.
inline void close_as_window_manager(xcb_connection_t* c, xcb_window_t w) {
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

}  // namespace agent_child
