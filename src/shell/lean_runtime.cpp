#include "shell/lean_runtime.hpp"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brenzo::shell {
namespace {

std::mutex set_mu;
std::map<std::string, std::string>& set_by_us() {
  static std::map<std::string, std::string> values;
  return values;
}

// Sets the variable unless the user did, and remembers that it was ours.
void set_default(const char* name, const char* value) {
  if (g_getenv(name)) return;
  g_setenv(name, value, FALSE);
  std::lock_guard<std::mutex> lock(set_mu);
  set_by_us()[name] = value;
}

// Whether the variable still holds the value the shell gave it. Called with set_mu held.
bool holds_our_value(const std::string& name, std::string_view value) {
  auto it = set_by_us().find(name);
  return it != set_by_us().end() && it->second == value;
}

}  // namespace

void apply_lean_environment() {
  // The window never draws with OpenGL, yet GDK probes GLX when it opens the display, which
  // loads the Mesa driver and with it LLVM into this process. Costs GtkGLArea, unused here.
  set_default("GDK_GL", "disable");
  // Compositing is never used here, so the DMA-BUF renderer only costs memory; the view
  // draws through shared memory instead.
  set_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // WebKit still brings up EGL here (and with it Mesa's driver and LLVM) to look up the render
  // node it hands to the web process. Naming the node in WEBKIT_WEB_RENDER_DEVICE_FILE would
  // skip that, but in WebKitGTK 2.50 the same lookup is what starts the listener that tells the
  // page about the desktop's settings (its colour scheme among them), so it stays.
  // The page is a small interface that wakes once a second: the interpreter serves it, and
  // the JIT's code and profiling memory would only add weight to the web process.
  set_default("JSC_useJIT", "false");
}

GAppLaunchContext* launch_context_for_user_programs() {
  GAppLaunchContext* context = g_app_launch_context_new();
  std::lock_guard<std::mutex> lock(set_mu);
  for (const auto& [name, value] : set_by_us()) {
    const char* now = g_getenv(name.c_str());
    if (now && value == now) g_app_launch_context_unsetenv(context, name.c_str());
  }
  return context;
}

std::vector<std::string> user_environment() {
  std::vector<std::string> entries;
  const std::unique_ptr<gchar*, decltype(&g_strfreev)> environment(g_get_environ(), &g_strfreev);
  std::lock_guard<std::mutex> lock(set_mu);
  for (gchar** e = environment.get(); *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && holds_our_value(std::string(entry.substr(0, eq)), entry.substr(eq + 1))) {
      continue;
    }
    entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace brenzo::shell
