#pragma once
// Our task runtime: worker threads for task commands, a pool for blocking work
// (keychain, X, D-Bus, capture) and the one hand-off back to the GUI thread.
// GTK and WebKit are only called on the GUI thread; everything else comes back through post_to_gui.
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "platform/result.hpp"

namespace brenzo::runtime {

// Starts a task on a worker thread. Never waits for it. Throws std::system_error
// when no thread can be started.
void spawn(std::function<void()> task);

// Queues fn on the blocking pool and returns without waiting.
void spawn_blocking_detached(std::function<void()> fn);

// The runtime's description of a blocking task that failed instead of finishing.
std::string panic_description(std::exception_ptr e);

// Runs fn on the blocking pool and waits for it (call from a task, never from the GUI thread).
// An exception that escapes fn is the task's failure, described by panic_description.
template <class F>
auto spawn_blocking(F&& fn) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    spawn_blocking_detached([promise, f = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    return fail(panic_description(std::current_exception()));
  }
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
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
