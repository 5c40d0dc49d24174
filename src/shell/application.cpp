#include "shell/application.hpp"

#include <cstdio>

#include "bridge/answer.hpp"
#include "shell/application_impl.hpp"
#include "shell/desktop_theme.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::shell {
namespace {
Application* g_app = nullptr;
}

Application* current_application() { return g_app; }

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  window_listeners_.push_back(std::move(fn));
  return *this;
}
Builder& Builder::invoke_handler(InvokeFn fn) {
  invoke_ = std::move(fn);
  return *this;
}
Builder& Builder::options(Options o) {
  options_ = o;
  return *this;
}

Result<std::unique_ptr<Application>> Builder::build(AppContext ctx) {
  std::unique_ptr<Application> app(new Application());
  auto& impl = *app->impl_;
  impl.self = app.get();
  impl.ctx = std::move(ctx);
  impl.setup = std::move(setup_);
  impl.window_listeners = std::move(window_listeners_);
  impl.invoke = std::move(invoke_);
  impl.options = options_;
  impl.plugins = std::move(plugins_);
  for (auto& def : builtin_plugin_commands(*app)) impl.plugin_commands.emplace(def.name, def);
  for (auto& p : impl.plugins) {
    for (auto& def : p.commands) impl.plugin_commands.emplace(def.name, def);
  }
  g_app = app.get();
  for (auto& p : impl.plugins) {
    if (!p.init) continue;
    const Json settings = impl.ctx.plugins.contains(p.name) ? impl.ctx.plugins[p.name] : Json(nullptr);
    auto r = p.init(*app, settings);
    if (!r) {
      g_app = nullptr;
      return fail("plugin " + p.name + " failed to initialize: " + r.error());
    }
  }
  return app;
}

Application::Application() : impl_(std::make_unique<Impl>()) {}
Application::~Application() {
  if (g_app == this) g_app = nullptr;
}

const AppContext& Application::context() const { return impl_->ctx; }

tl::expected<int, Application::RunFailure> Application::run() {
  using Failed = tl::unexpected<RunFailure>;
  if (auto theme = follow_desktop_theme(); !theme) return Failed({"desktop-theme watcher", theme.error()});
  for (const auto& w : impl_->ctx.windows) {
    auto r = impl_->create_main_window(w);
    if (!r) return Failed({"window " + w.label, "Failed to setup app: " + r.error()});
  }
  if (impl_->setup) {
    auto r = impl_->setup(*this);
    if (!r) return Failed({"setup hook", "Failed to setup app: error encountered during setup hook: " + r.error()});
  }
  impl_->watch_quit_signals();
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  impl_->run_hooks(impl_->loop_end_hooks);
  // Calls the page made just before the quit are run first, so the exit hooks (the store's
  // last save) see them.
  if (impl_->intake) impl_->intake->finish_pending();
  impl_->run_hooks(impl_->exit_hooks);
  // A quit wins over an update's restart at every instant: from the last look on, a signal is
  // no longer noted and forgotten by the exec, but ends this process, or the next image as soon
  // as it starts.
  const bool restarting = static_cast<bool>(impl_->restart_exec);
  if (restarting) hold_quit_signals();
  // Read after the hooks: a signal that came while they wrote counts as much as one before.
  if (const int sig = first_quit_signal()) {
    // Everything is written: end the way the signal asked, so that whoever sent it sees it. A
    // restart that an update asked for does not happen: the desktop session is ending, or the
    // person at the terminal asked the agent to stop.
    end_by_signal(sig);
  }
  if (restarting) {
    impl_->restart_exec();
    // Still here: the restart failed (the exec said why). A signal held meanwhile ends the process
    // now; otherwise it ends as a failure, not as the quit that succeeded: nothing runs after it.
    release_quit_signals();
    return kRestartFailed;
  }
  std::lock_guard<std::mutex> l(impl_->exit_mu);
  return impl_->exit_code;
}

void Application::exit(int code) {
  auto* impl = impl_.get();
  runtime::post_to_gui([impl, code] { impl->quit(code); });
}

void Application::restart(std::function<void()> exec) {
  auto* impl = impl_.get();
  runtime::post_to_gui([impl, exec = std::move(exec)]() mutable { impl->restart(std::move(exec)); });
}

bool Application::ending() const { return impl_->quitting; }

void Application::on_exit(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(impl_->exit_mu);
  impl_->exit_hooks.push_back(std::move(fn));
}

void Application::on_loop_end(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(impl_->exit_mu);
  impl_->loop_end_hooks.push_back(std::move(fn));
}

void Application::emit(const std::string& event, const Json& payload) {
  // Both values go in as JSON literals, so no event name or payload can change the script.
  auto literal = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string script =
      "window.__brenzoEvents&&window.__brenzoEvents.dispatch(" + literal(Json(event)) + "," + literal(payload) + ");";
  auto* impl = impl_.get();
  runtime::post_to_gui([impl, script = std::move(script)] {
    if (!impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Once the way out has begun the window stays gone, whoever asks: a window shown again then would
// vanish under the user's hands a moment later.
bool Application::show_window(const std::string& label) {
  if (label != "main" || !impl_->window || impl_->quitting) return false;
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return true;
}

bool Application::focus_window(const std::string& label) {
  if (label != "main" || !impl_->window || impl_->quitting) return false;
  gtk_window_present(GTK_WINDOW(impl_->window));
  return true;
}

bool Application::hide_window(const std::string& label) {
  if (label != "main" || !impl_->window) return false;
  gtk_widget_hide(impl_->window);
  return true;
}

bool Application::request_close(const std::string& label) {
  if (label != "main" || !impl_->window) return false;
  WindowEvent ev{WindowEventKind::CloseRequested, label};
  impl_->fire_window_event(ev);
  // The last window closing ends the agent: the way out first lets the page put back what it holds.
  if (!ev.close_prevented) impl_->quit(0);
  return true;
}

void* Application::gtk_window(const std::string& label) const {
  return label == "main" && !impl_->quitting ? impl_->window : nullptr;
}
void* Application::web_view(const std::string& label) const { return label == "main" ? impl_->view : nullptr; }

void Application::Impl::run_hooks(std::vector<std::function<void()>>& which) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(exit_mu);
    hooks.swap(which);
  }
  for (auto& h : hooks) h();
}

void Application::Impl::fire_window_event(WindowEvent& ev) {
  for (auto& l : window_listeners) l(*self, ev);
}

void Application::Impl::dispatch(bridge::CommandCall call, bool own_content) {
  if (call.cmd.rfind("plugin:", 0) == 0) {
    auto allowed = check_capability(ctx, call.cmd, call.window_label, own_content);
    if (!allowed) {
      call.resolver->reject(allowed.error());
      return;
    }
    auto it = plugin_commands.find(call.cmd);
    if (it == plugin_commands.end()) {
      call.resolver->reject("Command " + call.cmd + " is not available in this agent");
      return;
    }
    bridge::run(it->second, std::move(call));
    return;
  }
  auto resolver = call.resolver;
  const std::string name = call.cmd;
  if (!invoke || !invoke(std::move(call))) resolver->reject("Command " + name + " not found");
}

}  // namespace brenzo::shell
