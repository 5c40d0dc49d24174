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

  std::mutex exit_mu;
  int exit_code = 0;
  std::vector<std::function<void()>> exit_hooks;

  // The way out (quit.cpp): the page first puts back what it holds, within a bound.
  bool quitting = false;
  bool quit_finished = false;
  int quit_signal = 0;  // the signal that asked for the quit, raised again once all is written
  guint quit_timeout_source = 0;
  GCancellable* quit_call = nullptr;

  // webview.cpp
  Result<void> create_main_window(const WindowSettings& w);
  bool is_own_content(WebKitWebView* v) const;
  // page_recovery.cpp
  void watch_web_process();
  void recover_page(const char* reason);
  void reload_page();
  // bridge_transport.cpp: the bridge's handler and the main frame's wrapper for pages of `origin`
  Result<void> install_bridge(WebKitUserContentManager* ucm, const std::string& origin);
  // quit.cpp
  void quit(int code, int signal_number = 0);
  void finish_quit();
  void end_loop();
  void watch_quit_signals();
  // application.cpp
  void dispatch(bridge::CommandCall call, bool own_content);
  void fire_window_event(WindowEvent& ev);
};

// The window, app and event commands the shell offers itself.
bridge::CommandTable builtin_plugin_commands(Application& app);

}  // namespace brenzo::shell
