#pragma once
// Inside the durable queue: the queue file itself (sqlite_queue.cpp) and where it is kept and
// what happens when it cannot be used (queue_file.cpp).
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace brenzo::state::queue_file {

// One "[activity-queue] …" line on standard error, whatever the text holds.
void log_line(std::string text);

// The queue in the file at `path`. On failure, `in_use` (when given) tells a file that another
// process holds locked from one that is damaged.
Result<std::unique_ptr<ActivityQueue>> open(const std::string& path, bool* in_use);

}  // namespace brenzo::state::queue_file
