#pragma once
// The activity queue kept on disk, so records that have not reached the server
// outlive a quit, a crash, a log-out or an update. One SQLite file in WAL mode;
// a push is committed before it answers.
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace brenzo::state {

inline constexpr const char* kQueueFileName = "activity-queue.sqlite3";

// Opens (or creates, mode 0600) the queue file at `path`. Fails with SQLite's text
// when the file cannot be opened, is not a queue file, or is damaged.
Result<std::unique_ptr<ActivityQueue>> open_sqlite_queue(const std::string& path);

// The queue used at start-up: `dir`/kQueueFileName, the directory created 0700.
// Never fails. A damaged or unopenable file is renamed aside with a time suffix and
// a fresh queue starts; a directory that cannot be written gives a memory queue for
// this run. Either case writes one "[activity-queue] …" line to standard error.
std::unique_ptr<ActivityQueue> open_activity_queue(const std::string& dir);

}  // namespace brenzo::state
