#pragma once
// What the process sets up once, on the main thread, before any thread of ours exists.

namespace brenzo::app {

// libdbus sets up its own locks lazily, on the first call that needs them; two threads making
// their first call at once (two window queries on KDE, the desktop-theme watcher beside them)
// race inside that set-up. Done here once, before any of them runs.
void prepare_process_libraries();

}  // namespace brenzo::app
