#include "app/startup.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>

#include "app/plugins.hpp"
#include "app/process_setup.hpp"
#include "app/single_instance.hpp"
#include "app/tray_handlers.hpp"
#include "platform/data_folder.hpp"
#include "commands/invoke_handler.hpp"
#include "shell/assets.hpp"
#include "shell/lean_runtime.hpp"
#include "runtime/state_registry.hpp"
#include "state/app_state.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::app {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The process ends here on every path; worker threads may still be parked in their pools.
  _exit(code);
}

constexpr const char* kContextStep = "context thread";

// One line naming the step of start-up that failed, then its own text.
void report(const char* step, const std::string& text) {
  std::fprintf(stderr, "[start-up] %s: %s\n", step, text.c_str());
}

[[noreturn]] void startup_failure(const char* step, const std::string& text) {
  report(step, text);
  end_process(101);
}

struct ContextSlot {
  std::function<Result<shell::AppContext>()> body;
  Result<shell::AppContext> result = fail("not built");
};

void* context_thread(void* arg) {
  auto* slot = static_cast<ContextSlot*>(arg);
  try {
    slot->result = slot->body();
  } catch (const std::exception& e) {
    slot->result = fail(e.what());
  }
  if (!slot->result) {
    report(kContextStep, slot->result.error());
    report(kContextStep, "the generated application context failed during creation");
    end_process(101);
  }
  return nullptr;
}

}  // namespace

LaunchArgs parse_args(int argc, char** argv) {
  LaunchArgs a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) a.automation = true;
  }
  return a;
}

Result<shell::AppContext> context_thread_body() { return shell::build_generated_context(shell::embedded_assets()); }

shell::AppContext context_on_thread(std::function<Result<shell::AppContext>()> body) {
  ContextSlot slot{std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, context_thread, &slot);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    startup_failure(kContextStep, std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  }
  pthread_setname_np(thread, "brenzo-context");
  err = pthread_join(thread, nullptr);
  if (err != 0) startup_failure(kContextStep, std::string("failed to join thread: ") + std::strerror(err));
  return std::move(*slot.result);
}

void agent_main(const LaunchArgs& args, const StartupSteps& steps) {
  shell::prepare_quit_signals();
  prepare_process_libraries();
  // Like the keychain's service name, the folder is fixed before the configuration exists.
  const std::string folder = agent_data_folder().string();
  // One agent per folder, decided before anything in it is opened and before a display is needed.
  FolderClaim claim = claim_data_folder(folder);
  if (!claim.line.empty()) std::fprintf(stderr, "[start-up] %s\n", claim.line.c_str());
  // A start that handed over to the running agent has done its job; one that could not is a start
  // that failed, so that whoever launched it can tell.
  if (claim.kind == FolderClaim::Kind::Another) end_process(claim.shown ? 0 : 101);

  shell::Builder builder;
  for (auto& p : agent_plugins()) builder.plugin(std::move(p));
  // Activity not yet uploaded lives in the data directory, so a quit or crash keeps it.
  builder.manage(std::make_shared<state::AppState>(state::open_activity_queue(folder)));
  register_token_vault(builder);
  builder.setup(steps.setup)
      .on_window_event(handle_window_event)
      .invoke_handler(commands::invoke_handler)
      .options(shell::Options{args.automation});

  shell::AppContext ctx = context_on_thread(steps.context);
  // Before GTK opens the display: what it and WebKit read from the environment is read once.
  shell::apply_lean_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    startup_failure("display",
                    "Failed to setup app: cannot open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  auto app = builder.build(std::move(ctx));
  if (!app) startup_failure("building the application", "running the application failed: " + app.error());
  claim.serve([a = app->get()] { return show_and_focus(*a); });
  // Nothing answers the socket once the main loop has ended: a later start must hear that at once,
  // not sit unanswered in the socket's backlog while the last writes below run.
  (*app)->on_loop_end([&claim] { claim.stop_listening(); });
  // Records that the queue file refused meanwhile (another process held it, the disk was full)
  // wait in memory; the process ends without destroying anything, so they are written here.
  (*app)->on_exit([] {
    auto& queue = runtime::states().get<state::AppState>().activity_queue();
    if (auto r = queue.flush(std::chrono::milliseconds(2000)); !r) {
      std::fprintf(stderr, "[activity-queue] %s\n", r.error().c_str());
    }
  });

  auto code = (*app)->run();
  if (!code) startup_failure(code.error().step.c_str(), code.error().text);
  end_process(*code);
}

}  // namespace brenzo::app
