#pragma once
// Internals shared by the shell's sources.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include "bridge/intake.hpp"
#include "shell/application.hpp"

namespace brenzo::shell {

inline constexpr const char* kScheme = "agent";
inline constexpr const char* kOrigin = "agent://localhost";
inline constexpr const char* kBridgeName = "brenzo";

struct Application::Impl {
  Application* self = nullptr;
  AppContext ctx;
  std::vector<Plugin> plugins;
  std::map<std::string, bridge::CommandDef, std::less<>> plugin_commands;
  SetupFn setup;
  std::vector<WindowEventFn> window_listeners;
  InvokeFn invoke;
  Options options;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::string start_url;
  std::unique_ptr<bridge::Intake> intake;
  bool loop_running = false;
  // When the page was last loaded again after its web process died, and the pending reload.
  gint64 last_page_reload_us = 0;
  guint page_reload_source = 0;
  // The main frame has committed a load: every later commit is a new page.
  bool page_committed = false;

  std::mutex exit_mu;
  int exit_code = 0;
  std::vector<std::function<void()>> exit_hooks;
  std::vector<std::function<void()>> loop_end_hooks;

  // The way out (quit.cpp): the page is given a bounded moment first.
  bool quitting = false;
  bool quit_finished = false;
  bool sigint_seen = false;
  guint quit_timeout_source = 0;
  GCancellable* quit_call = nullptr;
  // Set by an update's restart; run() calls it once everything is written, unless a quit asked
  // for by the user or a signal came since.
  std::function<void()> restart_exec;

  // webview.cpp
  Result<void> create_main_window(const WindowSettings& w);
  bool is_own_content(WebKitWebView* v) const;
  // page_recovery.cpp
  void watch_page();
  void recover_page(const char* reason);
  void reload_page();
  void on_page_committed();
  // bridge_transport.cpp: the bridge's handler and the main frame's wrapper for pages of `origin`
  Result<void> install_bridge(WebKitUserContentManager* ucm, const std::string& origin);
  // quit.cpp
  void quit(int code);
  void restart(std::function<void()> exec);
  void on_quit_signal(int signal_number);
  void finish_quit(bool page_answered);
  void end_loop();
  void watch_quit_signals();
  // application.cpp
  void dispatch(bridge::CommandCall call, bool own_content);
  void fire_window_event(WindowEvent& ev);
  // Takes the hooks (exit_hooks or loop_end_hooks) under exit_mu and runs them outside it.
  void run_hooks(std::vector<std::function<void()>>& which);
};

// The first of SIGTERM, SIGINT and SIGHUP that reached the process since the shell began to watch
// for them, or 0: the process ends by it, however the way out began.
int first_quit_signal();
// For the instant of an update's restart: blocks SIGTERM, SIGINT and SIGHUP on this thread and
// gives the ones we catch back their default action, so that none that comes from now on is lost
// (see quit.cpp). release_quit_signals unblocks them again when the restart did not happen.
void hold_quit_signals();
void release_quit_signals();
// Ends the process by `signal_number`, as if we had never caught it.
void end_by_signal(int signal_number);

// The window, app and event commands the shell offers itself.
bridge::CommandTable builtin_plugin_commands(Application& app);

}  // namespace brenzo::shell
