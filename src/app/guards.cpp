// The window close guard: while tracking is on, a close of the window is refused and the
// page is told, so it can ask the user what to do.
#include "app/startup.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"

namespace brenzo::app {

void handle_window_event(shell::Application& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  auto& state = runtime::states().get<state::AppState>();
  // Held until the event is out, so tracking cannot change under the decision.
  // A poisoned flag is still read: its value decides either way.
  auto tracking = state.tracking_active.lock();
  if (*tracking) {
    event.prevent_close();
    app.emit("close-requested-while-tracking", nullptr);
  }
}

}  // namespace brenzo::app
