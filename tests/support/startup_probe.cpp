// The agent's real start-up with one of its own steps swapped for one that fails, for the
// start-up test to see how that failure is reported and how the process ends; with a setup step
// that asks for an update's restart, alone, around a SIGTERM or with a SIGTERM at the very
// re-execution, for the test to see which wins; or with the last writes of its way out held, for
// a later start to come while they run.
//   startup_probe context|setup|restart|restart-then-term|term-then-restart|term-at-exec|
//                 term-pending-at-exec|held-last-writes|restart-fails
#include <glib.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/updater.hpp"

namespace {

using brenzo::fail;
using brenzo::Result;

// Set before the restart, so the process that the restart starts can tell it is the second.
constexpr const char* kRestartedMark = "BRENZO_PROBE_RESTARTED";

std::string g_mode;
brenzo::shell::Application* g_app = nullptr;

void restart_now() {
  ::setenv(kRestartedMark, "1", 1);
  brenzo::plugins::updater::restart();
}

// A restart whose re-execution fails: the file to run is not there.
void restart_that_fails() {
  g_app->restart([] {
    std::fprintf(stderr, "[probe] %s\n", brenzo::plugins::updater::exec_self("/nonexistent/brenzotrak-agent").c_str());
  });
}

// The restart as the updater makes it, with a SIGTERM sent at the instant of the re-execution:
// to the process (any thread may take it) or to this thread alone (it is then still pending when
// the next image starts).
void restart_with_term_at_exec() {
  ::setenv(kRestartedMark, "1", 1);
  g_app->restart([] {
    if (g_mode == "term-at-exec") ::kill(::getpid(), SIGTERM);
    else std::raise(SIGTERM);
    std::fprintf(stderr, "[probe] re-executing\n");
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::fprintf(stderr, "[probe] %s\n", brenzo::plugins::updater::exec_self(self).c_str());
  });
}

// The store's last save waits for a call on the stores still under way: one that takes 4 s.
void hold_last_writes_and_quit() {
  brenzo::plugins::store::default_stores().calls()->post([] { std::this_thread::sleep_for(std::chrono::seconds(4)); });
  std::fprintf(stderr, "[probe] quitting with the last writes held\n");
  g_app->exit(0);
}

gboolean after_a_while(gpointer step) {
  if (GPOINTER_TO_INT(step) == 1) {
    if (g_mode == "restart-then-term") {
      restart_now();
      std::raise(SIGTERM);
    } else {
      std::raise(SIGTERM);
      // The restart comes while the way out waits for the page.
      g_timeout_add(300, after_a_while, GINT_TO_POINTER(2));
    }
  } else {
    restart_now();
  }
  return G_SOURCE_REMOVE;
}

// Once the page has loaded, its part of the way out is made to take 3 s, so that what follows
// the first step happens while the agent is on its way out.
gboolean when_page_loaded(gpointer) {
  auto* view = static_cast<WebKitWebView*>(g_app->web_view("main"));
  if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) return G_SOURCE_CONTINUE;
  if (g_mode == "restart") {
    restart_now();
    return G_SOURCE_REMOVE;
  }
  if (g_mode == "term-at-exec" || g_mode == "term-pending-at-exec") {
    restart_with_term_at_exec();
    return G_SOURCE_REMOVE;
  }
  if (g_mode == "held-last-writes") {
    hold_last_writes_and_quit();
    return G_SOURCE_REMOVE;
  }
  if (g_mode == "restart-fails") {
    restart_that_fails();
    return G_SOURCE_REMOVE;
  }
  const char* slow = "window.__brenzoQuit = () => new Promise((r) => setTimeout(() => r(null), 3000));";
  webkit_web_view_evaluate_javascript(view, slow, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_timeout_add(500, after_a_while, GINT_TO_POINTER(1));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  brenzo::app::StartupSteps steps;
  g_mode = argc > 1 ? argv[1] : "";
  if (g_mode == "context") {
    steps.context = []() -> Result<brenzo::shell::AppContext> { return fail("the configuration could not be read"); };
  } else if (g_mode == "setup") {
    steps.setup = [](brenzo::shell::Application&) -> Result<void> { return fail("the tray icon could not be created"); };
  } else if (std::getenv(kRestartedMark)) {
    // The image a restart started: it runs the real start-up, which must first take any signal
    // left pending for it, and says so once it has got as far as the setup step.
    steps.setup = [](brenzo::shell::Application&) -> Result<void> {
      std::fprintf(stderr, "[probe] restarted\n");
      std::fflush(stderr);
      _exit(0);
    };
  } else if (g_mode == "restart" || g_mode == "restart-then-term" || g_mode == "term-then-restart" ||
             g_mode == "term-at-exec" || g_mode == "term-pending-at-exec" || g_mode == "held-last-writes" ||
             g_mode == "restart-fails") {
    steps.setup = [](brenzo::shell::Application& app) -> Result<void> {
      g_app = &app;
      g_timeout_add(100, when_page_loaded, nullptr);
      return brenzo::app::setup_hook(app);
    };
  } else {
    return 2;
  }
  brenzo::app::agent_main({}, steps);
}
