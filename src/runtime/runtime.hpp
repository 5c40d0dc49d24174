#pragma once
// Our task runtime: every task and every blocking job (keychain, X, D-Bus, capture) runs at once
// on a thread of its own, and the one hand-off back to the GUI thread. GTK and WebKit are only
// called on the GUI thread; everything else comes back through post_to_gui.
//
// Nothing is ever queued behind other work: a job starts on an idle thread of ours or on a new
// one, so a job that hangs (an X server that stopped answering, a keychain prompt nobody answers)
// holds its own thread and nothing else. Threads that stay idle for a while leave, so an idle
// agent holds none.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "platform/result.hpp"

namespace brenzo::runtime {

// How long a thread waits for its next job before it leaves.
inline constexpr std::chrono::seconds kIdleThreadLinger{10};

// Starts fn at once on a thread of its own and returns without waiting. An exception that
// escapes fn is written to stderr and ends only fn. Throws std::system_error when no thread
// can be started.
void spawn_blocking_detached(std::function<void()> fn);

// How many of the runtime's threads are waiting for a job right now (for diagnostics and tests).
std::size_t idle_threads();

// The runtime's description of a task that failed instead of finishing.
std::string panic_description(std::exception_ptr e);

// Runs fn, the blocking work of a task, on the calling thread: a task already runs on a thread
// of its own (see spawn_blocking_detached), so its blocking work needs no second thread and no
// waiting. An exception that escapes fn is the task's failure, described by panic_description.
// Never call it on the GUI thread.
template <class F>
auto run_blocking(F&& fn) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(fn)();
      return {};
    } else {
      return std::forward<F>(fn)();
    }
  } catch (...) {
    return fail(panic_description(std::current_exception()));
  }
}

// Runs fn on the GUI thread (the default GLib main context). Safe from any thread. Called from
// the main loop's own dispatch it runs at once; otherwise it waits for the loop, also while the
// loop has not started yet.
void post_to_gui(std::function<void()> fn);

}  // namespace brenzo::runtime
