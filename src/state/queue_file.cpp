// Where the durable queue's file lives, and what the agent does when it cannot use it: a
// damaged file is moved aside for a look later and a fresh one started, a file another agent
// holds is left alone, and a directory that takes no file leaves a memory queue for the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/utc_stamp.hpp"
#include "state/queue_file.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::state {
namespace {

namespace fs = std::filesystem;
using queue_file::log_line;

// Moves the file and its WAL companions aside under one free name; answers that name.
Result<std::string> move_aside(const std::string& path) {
  std::string aside = path + ".broken-" + platform::utc_stamp();
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = path + ".broken-" + platform::utc_stamp() + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix;
    if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      // A companion left behind would be read into the fresh file; drop it instead.
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    }
  }
  return aside;
}

// Creates the directory 0700, or tightens it to 0700: the queue holds window titles and addresses.
Result<void> prepare_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Best effort: a directory we cannot tighten may still take the file.
  (void)::chmod(dir.c_str(), 0700);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
  return {};
}

std::unique_ptr<ActivityQueue> memory_fallback(const std::string& dir, const std::string& why) {
  log_line("cannot keep the queue in " + dir + " (" + why + "); activity is kept in memory for this run only");
  return make_memory_queue();
}

}  // namespace

void queue_file::log_line(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "[activity-queue] %s\n", text.c_str());
}

std::unique_ptr<ActivityQueue> open_activity_queue(const std::string& dir) {
  if (auto r = prepare_dir(dir); !r) return memory_fallback(dir, r.error());
  const std::string path = dir + "/" + kQueueFileName;
  bool in_use = false;
  auto first = queue_file::open(path, &in_use);
  if (first) return std::move(*first);
  // A healthy file that another agent keeps locked is left alone.
  if (in_use) return memory_fallback(dir, "the queue file is locked by another process: " + first.error());

  const std::string why = "the queue file could not be opened: " + first.error();
  auto aside = move_aside(path);
  if (!aside) return memory_fallback(dir, why + "; moving it aside failed: " + aside.error());
  auto fresh = open_sqlite_queue(path);
  if (!fresh) return memory_fallback(dir, why + "; a fresh one neither: " + fresh.error());
  log_line("the queue file could not be opened (" + first.error() + "); moved it to " + *aside +
           " and started an empty queue");
  return std::move(*fresh);
}

}  // namespace brenzo::state
