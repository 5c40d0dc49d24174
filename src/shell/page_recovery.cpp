// The page's web process can die under us (a crash, the memory limit, a kill). The window would
// then stay blank for the rest of the day, and nothing would answer the close guard's event. We
// load the page again; it then restores the session as it does at start-up.
//
// The page can also be replaced while its web process lives on: the view's own context menu
// offers Reload anywhere in the window. The listeners hear of that too, or what the former page
// left unfinished (an upload's batch taken out of the queue) would wait for a page that is gone.
#include <cstdio>

#include "shell/application_impl.hpp"

namespace brenzo::shell {
namespace {

// A page that keeps dying is loaded again at most this often, so a web process that cannot
// start never turns into a busy loop of new processes.
constexpr gint64 kReloadSpacingUs = 5 * G_USEC_PER_SEC;

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
  }
  return "unknown reason";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Application::Impl*>(data)->recover_page(termination_reason(reason));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Application::Impl*>(data)->on_page_committed();
}

gboolean on_reload_due(gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->page_reload_source = 0;
  impl->reload_page();
  return G_SOURCE_REMOVE;
}

}  // namespace

void Application::Impl::watch_page() {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void Application::Impl::on_page_committed() {
  if (!page_committed) {
    page_committed = true;
    return;
  }
  // The former page's calls and this notice come from the web process over one connection, in
  // the order they were made, so the page's own calls are here already; but a call behind a large
  // message is still waiting for a worker to read that, and the new page's first calls will queue
  // up behind it. The listeners hear of the new page in between: after every call of the former
  // page, before any of this one.
  intake->in_turn([this] {
    WindowEvent ev{WindowEventKind::PageRestarted, "main"};
    fire_window_event(ev);
  });
}

void Application::Impl::recover_page(const char* reason) {
  if (quitting) return;  // the way out goes on without the page
  // The new page knows nothing of what the old one did: the listeners hear of it first.
  WindowEvent ev{WindowEventKind::PageRestarted, "main"};
  fire_window_event(ev);
  // The listeners have heard of the fresh copy already: its load's commit is a first one.
  page_committed = false;
  if (page_reload_source != 0) {
    std::fprintf(stderr, "[shell] the page's web process ended (%s); a reload is already due\n", reason);
    return;
  }
  const gint64 wait_us = last_page_reload_us == 0 ? 0 : last_page_reload_us + kReloadSpacingUs - g_get_monotonic_time();
  if (wait_us <= 0) {
    std::fprintf(stderr, "[shell] the page's web process ended (%s); loading the page again\n", reason);
    reload_page();
    return;
  }
  const guint wait_ms = static_cast<guint>((wait_us + 999) / 1000);
  std::fprintf(stderr, "[shell] the page's web process ended (%s); loading the page again in %.1f s\n", reason,
               wait_ms / 1000.0);
  page_reload_source = g_timeout_add(wait_ms, on_reload_due, this);
}

void Application::Impl::reload_page() {
  if (!view) return;  // the window has gone meanwhile
  last_page_reload_us = g_get_monotonic_time();
  webkit_web_view_load_uri(view, start_url.c_str());
}

}  // namespace brenzo::shell
