// The setup step and the window close guard.
#include "app/startup.hpp"
#include "shell/state_registry.hpp"
#include "state/app_state.hpp"

namespace brenzo::app {

Result<void> setup_hook(shell::Application&) { return {}; }

void handle_window_event(shell::Application& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  auto& state = shell::states().get<state::AppState>();
  // Held until the event is out, so tracking cannot change under the decision.
  // A poisoned flag is still read: refusing to close is the safe side either way.
  auto tracking = state.tracking_active.lock();
  if (*tracking) {
    event.prevent_close();
    app.emit("close-requested-while-tracking", nullptr);
  }
}

}  // namespace brenzo::app
