// The way out. Whatever ends the agent that it can see coming (the window closed, the tray's
// quit, the page's own window.close(), an update's restart, SIGTERM, SIGINT or SIGHUP), the page
// first puts back what it holds: activity records drained for an upload still waiting on the
// server go back to the queue, and a sign-out's logout call goes out. Only then does the main
// loop end and the exit hooks write what waits in memory. The window disappears at once; the
// wait is bounded, whatever the server or the page does.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "shell/application_impl.hpp"

namespace brenzo::shell {
namespace {

// Long enough for the page to abort its requests and push a batch back, and for a logout call
// to leave; short enough that a session ending (which follows SIGTERM with SIGKILL) waits for us.
constexpr guint kPageWaitMs = 4000;

// The page's side of the way out: a promise that settles once it holds nothing that the queue
// or the server must have. A page that has none of it (still loading, or an older copy) is done at
// once. Whatever the promise settles with stays in the page: only null crosses to us.
constexpr const char* kPutBackScript =
    "if (typeof window.__brenzoQuit === 'function') await window.__brenzoQuit(); return null;";

void on_page_put_back(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) std::fprintf(stderr, "[shell] the page could not put back what it held: %s\n", error->message);
    g_error_free(error);
    if (cancelled) return;  // the wait was over before the page answered
  }
  static_cast<Application::Impl*>(data)->finish_quit();
}

gboolean on_page_wait_over(gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->quit_timeout_source = 0;
  std::fprintf(stderr, "[shell] the page did not answer within %u ms; quitting without it\n", kPageWaitMs);
  impl->finish_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_quit_signal(gpointer data, int signal_number) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (impl->quitting) {
    // Asked twice: the page's wait is cut short; the queue's last write still happens.
    impl->finish_quit();
  } else {
    impl->quit(0, signal_number);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_sigterm(gpointer data) { return on_quit_signal(data, SIGTERM); }
gboolean on_sigint(gpointer data) { return on_quit_signal(data, SIGINT); }
gboolean on_sighup(gpointer data) { return on_quit_signal(data, SIGHUP); }

}  // namespace

void Application::Impl::watch_quit_signals() {
  g_unix_signal_add(SIGTERM, on_sigterm, this);
  g_unix_signal_add(SIGINT, on_sigint, this);
  g_unix_signal_add(SIGHUP, on_sighup, this);
}

void Application::Impl::quit(int code, int signal_number) {
  if (quitting) return;
  quitting = true;
  quit_signal = signal_number;
  {
    std::lock_guard<std::mutex> l(exit_mu);
    exit_code = code;
  }
  if (!view || !loop_running) {
    finish_quit();
    return;
  }
  // Gone for the user at once; the view lives on until the page has answered.
  if (window) gtk_widget_hide(window);
  quit_call = g_cancellable_new();
  quit_timeout_source = g_timeout_add(kPageWaitMs, on_page_wait_over, this);
  webkit_web_view_call_async_javascript_function(view, kPutBackScript, -1, nullptr, nullptr, nullptr, quit_call,
                                                 on_page_put_back, this);
}

void Application::Impl::finish_quit() {
  if (quit_finished) return;
  quit_finished = true;
  if (quit_timeout_source != 0) g_source_remove(quit_timeout_source);
  quit_timeout_source = 0;
  if (quit_call) {
    g_cancellable_cancel(quit_call);
    g_object_unref(quit_call);
    quit_call = nullptr;
  }
  // Destroying the window ends the loop (on_destroy); without one, end it here.
  if (window) gtk_widget_destroy(window);
  else end_loop();
}

void Application::Impl::end_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace brenzo::shell
