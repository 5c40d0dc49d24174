// Drained records do not stay readable on disk: after a drain, neither the queue file nor its
// write-ahead log (nor the log's index) holds their text, also when the draining process is
// killed right after, and when a run ended before it could clear them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "queue_test_util.hpp"
#include "state/sqlite_queue.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

// A record whose texts all carry `mark`, so its bytes can be searched for on disk.
ActivityEvent marked(const std::string& mark, int i) {
  ActivityEvent e = numbered(i);
  e.app_name = mark + "-app";
  e.window_title = mark + "-title " + std::to_string(i);
  e.url = "https://" + mark + ".example/";
  return e;
}

// Copies of `needle` in the queue file and its companions.
int copies_on_disk(const TempDir& d, const std::string& needle) {
  int n = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = read_file(d.path() / (std::string(kQueueFileName) + suffix));
    for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++n;
  }
  return n;
}

void push_marked(ActivityQueue& q, const std::string& mark, int count) {
  for (int i = 0; i < count; ++i) q.push(marked(mark, i));
}

TEST(SqliteQueueScrub, DrainedTextLeavesTheDisk) {
  struct Case {
    const char* name;
    bool reopen_before_drain;  // drained by a later run, from the file rather than from memory
    int count;
  } cases[] = {
      {"drained in the run that pushed them", false, 50},
      {"drained by a later run", true, 50},
      {"a full queue", false, static_cast<int>(kQueueLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto q = open_at(d);
    push_marked(*q, "drained-canary", c.count);
    ASSERT_GT(copies_on_disk(d, "drained-canary"), 0);
    if (c.reopen_before_drain) q = open_at(d);
    ASSERT_EQ(q->drain().value().size(), static_cast<size_t>(c.count));
    EXPECT_EQ(copies_on_disk(d, "drained-canary"), 0);
    // What is still queued stays on disk, and the search finds it.
    push_marked(*q, "queued-canary", 3);
    EXPECT_GT(copies_on_disk(d, "queued-canary"), 0);
    EXPECT_EQ(copies_on_disk(d, "drained-canary"), 0);
  }
}

TEST(SqliteQueueScrub, DrainedTextLeavesTheDiskBeforeAKill) {
  TempDir d;
  const bool drained = run_child(d, true, [](ActivityQueue& q) {
    push_marked(q, "drained-canary", 50);
    if (q.drain().value().size() != 50) return 3;
    push_marked(q, "queued-canary", 3);
    return 0;
  });
  ASSERT_TRUE(drained) << "the child did not drain";
  EXPECT_EQ(copies_on_disk(d, "drained-canary"), 0);
  EXPECT_GT(copies_on_disk(d, "queued-canary"), 0);
  // The next run hands out only what was still queued.
  EXPECT_EQ(open_at(d)->drain().value().size(), 3u);
}

// A batch's records stay in the file while its upload is under way, and leave the disk with the
// outcome that says they are done with: delivered or dropped, also when another process held the
// file when the outcome came and it is written later.
TEST(SqliteQueueScrub, TextOfADeliveredOrDroppedBatchLeavesTheDisk) {
  struct Case {
    const char* name;
    BatchFate fate;
    bool held;  // another process holds the file when the outcome comes
    bool gone;
    int count = 50;
  } cases[] = {
      {"delivered", BatchFate::Delivered, false, true},
      {"dropped", BatchFate::Dropped, false, true},
      {"a full batch delivered", BatchFate::Delivered, false, true, static_cast<int>(kQueueLimit)},
      {"delivered while another process held the file, written by the next push", BatchFate::Delivered, true, true},
      {"returned: queued again", BatchFate::Returned, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto q = open_at(d);
    push_marked(*q, "batch-canary", c.count);
    ASSERT_EQ(q->take_batch(1).value().size(), static_cast<size_t>(c.count));
    push_marked(*q, "queued-canary", 3);
    EXPECT_GT(copies_on_disk(d, "batch-canary"), 0) << "the batch left the file while it was out";
    if (c.held) {
      LockHolder other(d.str() + "/" + kQueueFileName);
      ASSERT_TRUE(other.held());
      testing::internal::CaptureStderr();
      EXPECT_EQ(q->settle(1, c.fate).value(), 3u);
      (void)testing::internal::GetCapturedStderr();
      other.release();
      EXPECT_EQ(q->push(marked("queued-canary", 3)), 4u);
    } else {
      EXPECT_TRUE(q->settle(1, c.fate));
    }
    if (c.gone) EXPECT_EQ(copies_on_disk(d, "batch-canary"), 0);
    else EXPECT_GT(copies_on_disk(d, "batch-canary"), 0);
    EXPECT_GT(copies_on_disk(d, "queued-canary"), 0);
  }
}

// A run that ended without its scrub (killed between a drain and the checkpoint, or an older
// version of the agent) left the deleted records' pages in the write-ahead log. Opening the
// queue clears them.
TEST(SqliteQueueScrub, TextARunLeftInTheLogIsClearedOnOpen) {
  TempDir d;
  const std::string path = d.str() + "/" + kQueueFileName;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    const char* sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE activity_queue (id INTEGER PRIMARY KEY, event_type TEXT NOT NULL, app_name TEXT NOT NULL,"
        " window_title TEXT NOT NULL, url TEXT, duration_seconds INTEGER, timestamp TEXT NOT NULL, metadata TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO activity_queue (event_type, app_name, window_title, timestamp)"
        " SELECT 'app_usage', 'a', 'drained-canary ' || i, 't' FROM n;"
        "DELETE FROM activity_queue;";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(2);
    }
    ::_exit(0);  // without closing: the log stays as it is
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(copies_on_disk(d, "drained-canary"), 0) << "the log should still hold the text";

  auto q = open_at(d);
  EXPECT_EQ(copies_on_disk(d, "drained-canary"), 0);
  EXPECT_EQ(q->push(numbered(1)), 1u);
  EXPECT_EQ(q->drain().value(), std::vector<ActivityEvent>{numbered(1)});
}

}  // namespace
}  // namespace brenzo::state
