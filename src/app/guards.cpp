// The window close guard: while tracking is on, a close of the window is refused and the
// page is told, so it can ask the user what to do. And what a page that is gone leaves behind.
#include <cstdio>

#include "app/startup.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"

namespace brenzo::app {

void handle_window_event(shell::Application& app, shell::WindowEvent& event) {
  auto& state = runtime::states().get<state::AppState>();
  if (event.kind == shell::WindowEventKind::PageRestarted) {
    // The page that is gone (with its web process, or replaced by a reload) was the one that
    // turned tracking on; the fresh copy starts with tracking off, and the guards must not hold
    // the agent for a page that does not know it is tracking. Cleared even under a poisoned lock,
    // which the guards read anyway.
    *state.tracking_active.lock() = false;
    // Batches the former page took out for an upload will never be settled by it: their records
    // go back to the queue, and the fresh page sends them again.
    if (size_t n = state.activity_queue().return_unsettled()) {
      std::fprintf(stderr, "[activity-queue] %zu records of the former page's upload are queued again\n", n);
    }
    return;
  }
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // Held until the event is out, so tracking cannot change under the decision.
  // A poisoned flag is still read: its value decides either way.
  auto tracking = state.tracking_active.lock();
  if (*tracking) {
    event.prevent_close();
    app.emit("close-requested-while-tracking", nullptr);
  }
}

}  // namespace brenzo::app
