#pragma once
// Our web-view application shell: one GTK window hosting a WebKit view that shows the
// front end from the asset table, a command bridge with a capability check, events to
// the page, plugins, shared states, a setup step and window-event listeners.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/call.hpp"
#include "shell/config.hpp"
#include "runtime/state_registry.hpp"

namespace brenzo::shell {

class Application;

struct Plugin {
  std::string name;
  bridge::CommandTable commands;  // full names, "plugin:<name>|<cmd>"
  // Runs when the application is built, with the plugin's settings from the configuration.
  std::function<Result<void>(Application&, const Json& settings)> init;
};

// PageRestarted: the page the window showed is gone and a fresh copy starts as at start-up,
// knowing nothing of what the former one did. Either its web process died (fired at once; the
// copy loads after), or the main frame committed a new load in the same web process (the view's
// own Reload, a navigation back to our page; fired after every call of the former page and
// before any call of the new one).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, PageRestarted };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // Only for CloseRequested: a listener that sets this keeps the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

using SetupFn = std::function<Result<void>(Application&)>;
using WindowEventFn = std::function<void(Application&, WindowEvent&)>;
using InvokeFn = std::function<bool(bridge::CommandCall)>;

struct Options {
  bool automation = false;  // let WebKitWebDriver drive the main view
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    runtime::states().manage(std::move(state));
    return *this;
  }
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& invoke_handler(InvokeFn fn);
  Builder& options(Options o);

  // Creates the application; the windows come with run(). Fails when a plugin does not start.
  Result<std::unique_ptr<Application>> build(AppContext ctx);

 private:
  std::vector<Plugin> plugins_;
  SetupFn setup_;
  std::vector<WindowEventFn> window_listeners_;
  InvokeFn invoke_;
  Options options_;
};

class Application {
 public:
  // The exit code of a run whose update restart could not re-execute the agent.
  static constexpr int kRestartFailed = 1;

  ~Application();
  const AppContext& context() const;

  // A failure before the main loop: the step that failed and its text.
  struct RunFailure {
    std::string step;
    std::string text;
  };
  // Starts following the desktop's colour scheme, creates the configured windows, calls the
  // setup step and runs the main loop until exit is asked for or the last window closed.
  // Answers the exit code, or the failure: "Failed to setup app: …" when a window or the setup
  // step failed.
  tl::expected<int, RunFailure> run();

  // Safe from any thread: ends the application with the code, once the page has put back what it
  // holds (bounded); the window disappears at once.
  void exit(int code);
  // Safe from any thread: ends the application as exit(0) does, then runs `exec` (which replaces
  // the process) once everything is written. A quit asked for by the user or a signal, before or
  // during this way out, wins: `exec` is then never called. An `exec` that comes back has failed:
  // run() then answers kRestartFailed.
  void restart(std::function<void()> exec);
  // True once the way out has begun. From then on the window is never shown again: show_window
  // and focus_window answer false, and gtk_window answers nullptr.
  bool ending() const;
  // Work to finish before the process ends (e.g. a pending store save), in the order registered.
  void on_exit(std::function<void()> fn);
  // Runs the moment the main loop has ended, before the page's last calls and every exit hook:
  // for what must stop at once because nothing answers any more (the folder's socket).
  void on_loop_end(std::function<void()> fn);

  // Sends an event with its payload to every target (the page); safe from any thread.
  void emit(const std::string& event, const Json& payload);

  // Window operations by label; GUI thread only. False when there is no such window.
  bool show_window(const std::string& label);
  bool focus_window(const std::string& label);
  bool hide_window(const std::string& label);
  // Asks the window to close as the user would: listeners may keep it open.
  bool request_close(const std::string& label);

  // The native handles, for the shell's own parts (tray, window plugin). GUI thread only.
  void* gtk_window(const std::string& label) const;
  void* web_view(const std::string& label) const;

  struct Impl;

 private:
  friend class Builder;
  Application();
  std::unique_ptr<Impl> impl_;
};

// First thing in the process, before any thread exists: notes which of SIGTERM, SIGINT and SIGHUP
// the launcher had ignored (they stay ignored) and lets the others through, should an update's
// restart have left them blocked with one pending.
void prepare_quit_signals();

// The application of this process, once built (nullptr before).
Application* current_application();

}  // namespace brenzo::shell
