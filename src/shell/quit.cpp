// The way out. Whatever ends the agent that it can see coming (the window closed, the tray's
// quit, the page's own window.close(), an update's restart, SIGTERM, SIGINT or SIGHUP), the page
// is first given a bounded moment to finish what only it can do (a sign-out's logout call, a
// sample on its way into the queue). Records never depend on it: an upload's batch stays in the
// queue's file until the page reports its fate. Then the main loop ends and the exit hooks write
// what waits in memory. The window disappears at once.
//
// Signals are caught by a handler of our own rather than GLib's: GLib only tells the main loop,
// and a signal that comes once the loop has ended (while the exit hooks write) would never be
// heard. Ours notes the first one where the end of run() reads it. A signal the launcher told us
// to ignore (`nohup` ignores SIGHUP, a script's background job SIGINT) is left ignored: whoever
// started us that way meant the agent to outlive the terminal or the script's Ctrl+C.
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "shell/application_impl.hpp"

namespace brenzo::shell {
namespace {

// Long enough for the page to let a logout call leave and a sample reach the queue; short enough
// that a session ending (which follows SIGTERM with SIGKILL) waits for us.
constexpr guint kPageWaitMs = 4000;

// The page's side of the way out: a promise that settles once it holds nothing that the queue
// or the server must have. A page that has none of it (still loading, or an older copy) is done at
// once. Whatever the promise settles with stays in the page: only null crosses to us.
constexpr const char* kPageScript =
    "if (typeof window.__brenzoQuit === 'function') await window.__brenzoQuit(); return null;";

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the GUI thread and at the very end of the run.
std::atomic<int> g_first_signal{0};
int g_wake[2] = {-1, -1};

// Which of kQuitSignals the process was started with ignored, noted once, before anything of ours
// could change a disposition.
bool g_launch_noted = false;
bool g_ignored_at_launch[std::size(kQuitSignals)] = {};
// Which of them carry our handler.
bool g_caught[std::size(kQuitSignals)] = {};

void note_launch_dispositions() {
  if (g_launch_noted) return;
  g_launch_noted = true;
  for (size_t i = 0; i < std::size(kQuitSignals); ++i) {
    struct sigaction old {};
    g_ignored_at_launch[i] = ::sigaction(kQuitSignals[i], nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
                             old.sa_handler == SIG_IGN;
  }
}

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kQuitSignals) sigaddset(&set, s);
  return set;
}

void on_signal(int signal_number) {
  const int saved = errno;
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal_number);
  const char byte = static_cast<char>(signal_number);
  // A full pipe already holds enough wake-ups.
  (void)!::write(g_wake[1], &byte, 1);
  errno = saved;
}

gboolean on_signal_wake(gint fd, GIOCondition, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  char bytes[64];
  ssize_t n;
  while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) impl->on_quit_signal(static_cast<unsigned char>(bytes[i]));
  }
  return G_SOURCE_CONTINUE;
}

void on_page_done(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) std::fprintf(stderr, "[shell] the page could not finish its part of the way out: %s\n", error->message);
    g_error_free(error);
    if (cancelled) return;  // the wait was over before the page answered
  }
  static_cast<Application::Impl*>(data)->finish_quit(true);
}

gboolean on_page_wait_over(gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->quit_timeout_source = 0;
  std::fprintf(stderr, "[shell] the page did not answer within %u ms; quitting without it\n", kPageWaitMs);
  impl->finish_quit(false);
  return G_SOURCE_REMOVE;
}

}  // namespace

int first_quit_signal() { return g_first_signal.load(); }

void prepare_quit_signals() {
  note_launch_dispositions();
  // A restart of ours re-executes with these blocked, so that one that came at that instant stays
  // pending: taken now, it ends this new image by its default action before anything starts.
  const sigset_t set = quit_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void hold_quit_signals() {
  const sigset_t set = quit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // No longer noted by our handler but acted on: on another thread the signal ends the process at
  // once; once this thread is the only one left (inside the exec) it stays pending for the next
  // image. A signal the launcher had us ignore stays ignored, there and in the next image.
  for (size_t i = 0; i < std::size(kQuitSignals); ++i) {
    if (g_caught[i]) ::signal(kQuitSignals[i], SIG_DFL);
  }
}

void release_quit_signals() {
  const sigset_t set = quit_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_by_signal(int signal_number) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
}

void Application::Impl::watch_quit_signals() {
  if (g_wake[0] < 0) {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "[shell] cannot watch for signals (pipe: %s); they end the agent at once\n",
                   std::strerror(errno));
      return;
    }
  }
  g_unix_fd_add(g_wake[0], G_IO_IN, on_signal_wake, this);
  note_launch_dispositions();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kQuitSignals); ++i) {
    if (g_ignored_at_launch[i]) continue;
    g_caught[i] = ::sigaction(kQuitSignals[i], &action, nullptr) == 0;
  }
}

void Application::Impl::on_quit_signal(int signal_number) {
  if (!quitting) {
    quit(0);
    if (signal_number == SIGINT) sigint_seen = true;
    return;
  }
  // The ending is already the first signal's (first_quit_signal), and an update's restart no
  // longer happens (see run()). Only a person pressing Ctrl+C a second time cuts the page's wait
  // short: a desktop session sends SIGHUP right behind SIGTERM, and that must not rob the page
  // of its moment.
  if (signal_number == SIGINT) {
    if (sigint_seen) finish_quit(false);
    sigint_seen = true;
  }
}

void Application::Impl::quit(int code) {
  // Asked again while on the way out: a quit by the user or a signal wins over a pending restart.
  restart_exec = nullptr;
  if (quitting) return;
  quitting = true;
  {
    std::lock_guard<std::mutex> l(exit_mu);
    exit_code = code;
  }
  if (!view || !loop_running) {
    finish_quit(true);
    return;
  }
  // Gone for the user at once; the view lives on until the page has answered.
  if (window) gtk_widget_hide(window);
  quit_call = g_cancellable_new();
  quit_timeout_source = g_timeout_add(kPageWaitMs, on_page_wait_over, this);
  webkit_web_view_call_async_javascript_function(view, kPageScript, -1, nullptr, nullptr, nullptr, quit_call,
                                                 on_page_done, this);
}

void Application::Impl::restart(std::function<void()> exec) {
  if (quitting) {
    std::fprintf(stderr, "[shell] the agent is already ending; the update is used from its next start\n");
    return;
  }
  quit(0);
  restart_exec = std::move(exec);
}

void Application::Impl::finish_quit(bool page_answered) {
  if (quit_finished) return;
  quit_finished = true;
  if (quit_timeout_source != 0) g_source_remove(quit_timeout_source);
  quit_timeout_source = 0;
  if (quit_call) {
    g_cancellable_cancel(quit_call);
    g_object_unref(quit_call);
    quit_call = nullptr;
  }
  // A page that did not answer may be stuck in a loop of its own: its web process would spin on
  // for seconds after we are gone. It goes with us.
  if (!page_answered && view) webkit_web_view_terminate_web_process(view);
  // Destroying the window ends the loop (on_destroy); without one, end it here.
  if (window) gtk_widget_destroy(window);
  else end_loop();
}

void Application::Impl::end_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace brenzo::shell
