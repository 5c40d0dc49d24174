// The window close guard: while tracking is on, a close of the window is refused and the
// page is told, so it can ask the user what to do.
#include "app/startup.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"

namespace brenzo::app {

void handle_window_event(shell::Application& app, shell::WindowEvent& event) {
  auto& state = runtime::states().get<state::AppState>();
  if (event.kind == shell::WindowEventKind::PageRestarted) {
    // The page lost with its web process was the one that turned tracking on; the fresh copy
    // starts with tracking off, and the guards must not hold the agent for a page that does
    // not know it is tracking. Cleared even under a poisoned lock, which the guards read anyway.
    *state.tracking_active.lock() = false;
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
