/*
 * Tests for the SQLite-backed activity queue: order and length across reopens, the limit,
 * byte-exact records, file modes, recovery from unusable files, a fallback to memory, sharing one
 * file between handles, and survival of a kill. Each test works in its own TempDir and opens the
 * queue with open_at or open_activity_queue. Where a failure path is exercised, stderr is captured
 * and must hold exactly one line starting with "[activity-queue] ".
 */
#include "state/sqlite_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "queue_test_util.hpp"

namespace brenzo::state {
namespace {

using namespace queue_test;

// Keeps the setuid, setgid and sticky bits as well as the permission bits, so a stray special bit
// fails the 0600/0700 checks. A failed stat gives 0, which fails them too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A push answers the queue length after it, so the 30 pushes answer 1 through 30.
TEST(SqliteQueue, KeepsOrderAndLengthAcrossReopen) {
  TempDir d;
  {
    auto q = open_at(d);
    EXPECT_EQ(q->size(), 0u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(q->push(numbered(i)), static_cast<size_t>(i + 1));
  }
  auto q = open_at(d);
  EXPECT_EQ(q->size(), 30u);
  auto drained = q->drain().value();
  ASSERT_EQ(drained.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(drained[i], numbered(i)) << i;
  EXPECT_EQ(q->size(), 0u);
  // Draining an empty queue gives an empty vector, not an error.
  EXPECT_TRUE(q->drain().value().empty());
  // Pushing after a drain continues with a fresh, ordered run.
  EXPECT_EQ(q->push(numbered(100)), 1u);
  EXPECT_EQ(q->push(numbered(101)), 2u);
  auto again = q->drain().value();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], numbered(100));
  EXPECT_EQ(again[1], numbered(101));
}

// Trace: the first run stores 0..19998, and the second run's push of 19999 fills the queue.
// Pushing 20000 then drops 0 and pushing 20001 drops 1, each push still answering the limit. So
// the drain runs from numbered(2) to numbered(20001).
TEST(SqliteQueue, LimitHoldsAcrossReopen) {
  TempDir d;
  {
    auto q = open_at(d);
    for (int i = 0; i < static_cast<int>(kQueueLimit) - 1; ++i) q->push(numbered(i));
    EXPECT_EQ(q->size(), kQueueLimit - 1);
  }
  {
    auto q = open_at(d);
    // 19999 stored: nothing is dropped.
    EXPECT_EQ(q->push(numbered(19999)), kQueueLimit);
  }
  auto q = open_at(d);
  EXPECT_EQ(q->size(), kQueueLimit);
  // 20000 stored: the oldest goes.
  EXPECT_EQ(q->push(numbered(20000)), kQueueLimit);
  EXPECT_EQ(q->push(numbered(20001)), kQueueLimit);
  auto drained = q->drain().value();
  ASSERT_EQ(drained.size(), kQueueLimit);
  EXPECT_EQ(drained.front(), numbered(2));
  EXPECT_EQ(drained.back(), numbered(20001));
  // Record i of the drain must be numbered(i + 2), so no gap and no reordering anywhere in the
  // kept range.
  for (size_t i = 0; i < drained.size(); ++i) ASSERT_EQ(drained[i], numbered(static_cast<int>(i) + 2)) << i;
}

// What the bridge receives and what it writes back must match byte for byte.
TEST(SqliteQueue, RecordsComeBackByteIdentical) {
  // Covers non-ASCII text, empty strings, a null url, a zero and a maximal unsigned 32-bit
  // duration, quotes and escapes, extreme numbers and several metadata shapes. It also includes
  // one record written as a positional array and text that looks like SQL.
  const char* cases[] = {
      R"({"event_type":"app_usage","app_name":"Code","window_title":"main.cpp — ünïcødé 🚀 日本語","url":null,"duration_seconds":10,"timestamp":"2026-12-13T10:00:00Z","metadata":{"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2,"a":1}}})",
      R"({"event_type":"","app_name":"","window_title":"","timestamp":""})",
      R"({"event_type":"url_visit","app_name":"Firefox","window_title":"tab","url":"example.com/a?b=c&d='e'","duration_seconds":0,"timestamp":"t","metadata":false})",
      R"({"event_type":"idle","app_name":"x\u0000y","window_title":"quote \" and \\ and \n","duration_seconds":4294967295,"timestamp":"t","metadata":"just text"})",
      R"({"event_type":"a","app_name":"b","window_title":"c","timestamp":"t","metadata":[0.1,-0.0,1e300,18446744073709551615,-9223372036854775808,1.5e-7]})",
      R"({"event_type":"a","app_name":"b","window_title":"c","timestamp":"t","metadata":{}})",
      R"(["app_usage","Term","'; DROP TABLE activity_queue; --",null,null,"t",{"k":"v"}])",
  };
  TempDir d;
  std::vector<std::string> expected;
  {
    auto q = open_at(d);
    for (const char* text : cases) {
      // The expected text is what activity_event_to_json makes of the parsed event, not the input
      // string. The test therefore checks that storage changes nothing the JSON conversion keeps.
      auto ev = activity_event_from_json(Json::parse(text));
      ASSERT_TRUE(ev) << text << ": " << ev.error();
      expected.push_back(activity_event_to_json(*ev).dump());
      q->push(std::move(*ev));
    }
  }
  auto drained = open_at(d)->drain().value();
  ASSERT_EQ(drained.size(), expected.size());
  for (size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(activity_event_to_json(drained[i]).dump(), expected[i]);
  // The metadata keeps the sender's key order, not a sorted one.
  EXPECT_NE(expected[0].find(R"("metadata":{"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2,"a":1}})"), std::string::npos);
  EXPECT_EQ(activity_event_to_json(drained[0]).dump(), expected[0]);
}

// The directory is set to 0755 first, so its 0700 afterwards shows that opening the queue tightens
// it. The push makes the -wal and -shm files exist so their modes can be checked.
TEST(SqliteQueue, FilesAreForTheUserAlone) {
  TempDir d;
  const fs::path dir = d.path() / "data" / "com.brenzo.desktop-agent";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  auto q = open_activity_queue(dir.string());
  q->push(numbered(1));
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"activity-queue.sqlite3", "activity-queue.sqlite3-wal", "activity-queue.sqlite3-shm"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
}

// A real queue file whose pages past the header are overwritten.
void damaged_database(const fs::path& p) {
  {
    // 500 records make the file larger than 16384 bytes. Every 7th byte from offset 4096 is then
    // overwritten and the first 4096 bytes stay intact.
    auto q = open_sqlite_queue(p.string());
    ASSERT_TRUE(q);
    for (int i = 0; i < 500; ++i) (*q)->push(numbered(i));
  }
  std::string bytes = read_file(p);
  ASSERT_GT(bytes.size(), 16384u);
  for (size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
  write_file(p, bytes);
  // Removing the companions leaves only the damaged main file for the next open to find.
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
}

// A table with the queue's name but a different column, so the table name alone does not pass the
// file as a queue.
void foreign_database(const fs::path& p) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE activity_queue (something_else BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Each unusable file must be renamed aside exactly once under kQueueFileName plus ".broken-". The
// one stderr line must name that path, and the file's bytes must be kept. A fresh, working queue
// must then start in its place.
TEST(SqliteQueue, UnusableFileIsMovedAsideAndAFreshQueueStarts) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"text, not a database", [](const fs::path& p) { write_file(p, std::string(9000, 'x')); }},
      {"damaged pages", damaged_database},
      {"another program's table", foreign_database},
      {"a directory in its place", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path file = d.path() / kQueueFileName;
    c.make(file);
    const bool was_dir = fs::is_directory(file);
    const std::string before = was_dir ? std::string() : read_file(file);

    testing::internal::CaptureStderr();
    auto q = open_activity_queue(d.str());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(q->size(), 0u);
    EXPECT_EQ(q->push(numbered(7)), 1u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("[activity-queue] ", 0), 0u) << err;

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(d.path())) {
      const auto name = entry.path().filename().string();
      // Companions renamed with the main file carry -wal or -shm, and are not counted, so exactly
      // one main file is expected aside.
      if (name.rfind(std::string(kQueueFileName) + ".broken-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(err.find(aside[0].string()), std::string::npos) << err;
    if (!was_dir) {
      EXPECT_TRUE(read_file(aside[0]) == before);  // kept as it was, for a look later
    }
    // The fresh file is a working queue for the next run too.
    q.reset();
    auto again = open_at(d);
    auto drained = again->drain().value();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0], numbered(7));
  }
}

// A path under a plain file cannot be created, and a 0500 directory cannot be written by a
// non-root user. In both cases the queue must report "in memory" once and then work silently.
TEST(SqliteQueue, UnwritableDirectoryKeepsTheQueueInMemory) {
  TempDir d;
  write_file(d.path() / "not-a-dir", "plain file");
  std::vector<std::string> dirs = {(d.path() / "not-a-dir" / "com.brenzo.desktop-agent").string()};
  if (::geteuid() != 0) {  // permissions do not bind root
    fs::create_directory(d.path() / "locked");
    fs::permissions(d.path() / "locked", fs::perms(0500));
    dirs.push_back((d.path() / "locked" / "com.brenzo.desktop-agent").string());
  }
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir);
    testing::internal::CaptureStderr();
    auto q = open_activity_queue(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("[activity-queue] ", 0), 0u) << err;
    EXPECT_NE(err.find("in memory"), std::string::npos) << err;
    // Still a working queue, and silent from here on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(q->push(numbered(1)), 1u);
    EXPECT_EQ(q->push(numbered(2)), 2u);
    auto drained = q->drain().value();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[0], numbered(1));
  }
  // Gives the write permission back so the TempDir can be removed.
  if (fs::exists(d.path() / "locked")) fs::permissions(d.path() / "locked", fs::perms(0700));
}

// Two agents on one data directory: each drain hands out what the file holds, not what
// this process remembers having pushed.
TEST(SqliteQueue, TwoProcessesOnOneFileNeitherLoseNorRepeat) {
  // Two queues are opened on the same directory. Push answers count the file, so b's first push
  // answers 2 because a's record is already stored.
  TempDir d;
  auto a = open_at(d);
  auto b = open_at(d);
  EXPECT_EQ(a->push(numbered(0)), 1u);
  EXPECT_EQ(b->push(numbered(1)), 2u);
  EXPECT_EQ(a->push(numbered(2)), 3u);
  auto first = a->drain().value();
  ASSERT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], numbered(i));
  EXPECT_EQ(b->size(), 0u);
  EXPECT_TRUE(b->drain().value().empty());

  // b drains and pushes behind a's back; a must not hand out its own stale copy.
  EXPECT_EQ(a->push(numbered(3)), 1u);
  EXPECT_EQ(b->drain().value(), std::vector<ActivityEvent>{numbered(3)});
  EXPECT_EQ(b->push(numbered(4)), 1u);
  EXPECT_EQ(a->drain().value(), std::vector<ActivityEvent>{numbered(4)});
  EXPECT_TRUE(b->drain().value().empty());
}

// A healthy file that another process keeps locked is not taken for a damaged one.
TEST(SqliteQueue, FileLockedByAnotherProcessIsLeftAlone) {
  TempDir d;
  const std::string path = d.str() + "/" + kQueueFileName;
  open_at(d)->push(numbered(0));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // EXCLUSIVE locking mode with an exclusive transaction keeps the file unreadable until the
  // rollback, so opening fails with the file busy and not damaged. No ".broken-" copy may appear,
  // and record 0 must still be in the file.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::internal::CaptureStderr();
  auto q = open_activity_queue(d.str());  // waits out the busy timeout
  const std::string err = testing::internal::GetCapturedStderr();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("locked by another process"), std::string::npos) << err;
  EXPECT_EQ(q->push(numbered(1)), 1u);  // this run keeps its records in memory
  for (const auto& entry : fs::directory_iterator(d.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos) << entry.path();
  }
  // q is still open and holds numbered(1) in memory, so a handle opened on the file sees only
  // record 0.
  auto drained = open_at(d)->drain().value();
  EXPECT_EQ(drained, std::vector<ActivityEvent>{numbered(0)});
}

// A second holder of the write lock makes the file refuse writes for a while: the
// record waits in memory and reaches the file, in order, with the next push.
TEST(SqliteQueue, RecordRefusedByTheFileIsKeptAndSavedLater) {
  TempDir d;
  const std::string path = d.str() + "/" + kQueueFileName;
  auto q = open_at(d);
  q->push(numbered(0));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Holding the write lock makes the push fail to write. It then logs "could not save a record"
  // and answers 2, counting the record kept in memory.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(q->push(numbered(1)), 2u);  // kept in memory
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[activity-queue] could not save a record", 0), 0u) << err;
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // With the lock gone, this push writes the kept record 1 and then 2, so the reopened file holds
  // 0, 1, 2 in order.
  EXPECT_EQ(q->push(numbered(2)), 3u);
  q.reset();
  auto drained = open_at(d)->drain().value();
  ASSERT_EQ(drained.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(drained[i], numbered(i));
}

// A push that has answered survives the process being killed right after.
TEST(SqliteQueue, AnsweredPushesSurviveSigkill) {
  TempDir d;
  const std::string path = d.str() + "/" + kQueueFileName;
  // The child writes each index to the pipe only after push has returned, so each acknowledgement
  // marks a push that has answered.
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    auto q = open_sqlite_queue(path);
    if (!q) _exit(3);
    for (int i = 0; i < 1000000; ++i) {
      (*q)->push(numbered(i));
      if (write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
    }
    _exit(0);
  }
  close(acks[1]);
  int last_ack = -1;
  // Reads until the child has acknowledged at least index 300. Each poll waits at most 20 seconds.
  for (int wanted = 300; last_ack < wanted;) {
    pollfd p{acks[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;  // bounded: a stuck child fails the test below
    int i;
    if (read(acks[0], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) break;
    last_ack = i;
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last_ack, 300);
  // Acknowledgements still in the pipe count too; the child is gone, so this ends.
  int first_ack = last_ack;
  // The child is dead and the parent closed its own write end, so read reaches end of file once
  // the pipe is empty.
  for (int i; read(acks[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i);) last_ack = i;
  close(acks[0]);
  ASSERT_GE(last_ack, first_ack);

  auto q = open_at(d);
  auto drained = q->drain().value();
  // Everything answered is there (perhaps one more, pushed but not yet acknowledged), in order.
  ASSERT_GE(drained.size(), static_cast<size_t>(last_ack + 1));
  ASSERT_LE(drained.size(), static_cast<size_t>(last_ack + 2));
  for (size_t i = 0; i < drained.size(); ++i) ASSERT_EQ(drained[i], numbered(static_cast<int>(i))) << i;
}

}  // namespace
}  // namespace brenzo::state
