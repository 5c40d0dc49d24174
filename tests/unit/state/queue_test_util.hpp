#pragma once
// Helpers for the durable queue's tests: a private directory, numbered records, the files, and a
// second process holding the file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "state/sqlite_queue.hpp"

namespace brenzo::state::queue_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brenzo-queue-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline ActivityEvent numbered(int i) {
  ActivityEvent e;
  e.event_type = "app_usage";
  e.app_name = "App " + std::to_string(i);
  e.window_title = "Window " + std::to_string(i);
  e.duration_seconds = 10;
  e.timestamp = "2026-12-13T10:00:00Z#" + std::to_string(i);
  return e;
}

inline std::unique_ptr<ActivityQueue> open_at(const TempDir& d) {
  auto q = open_sqlite_queue(d.str() + "/" + kQueueFileName);
  if (!q) throw std::runtime_error("open failed: " + q.error());
  return std::move(*q);
}

// The two queues, for tests that hold for both.
struct Kind {
  const char* name;
  bool durable;
};
inline const Kind kKinds[] = {{"file", true}, {"memory", false}};

struct Queue {
  explicit Queue(const Kind& kind) : kind(kind) { q = kind.durable ? open_at(dir) : make_memory_queue(); }
  // A new run on the same file; the memory queue has none.
  void reopen() {
    if (!kind.durable) return;
    q.reset();
    q = open_at(dir);
  }
  ActivityQueue* operator->() { return q.get(); }
  std::string file() const { return dir.str() + "/" + kQueueFileName; }

  Kind kind;
  TempDir dir;
  std::unique_ptr<ActivityQueue> q;
};

inline void push_range(ActivityQueue& q, int first, int last) {
  for (int i = first; i <= last; ++i) q.push(numbered(i));
}

inline std::string captured_stderr_of(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Rows in the file's batch table, read by a connection of its own.
inline int64_t rows_out(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM activity_batches", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records numbered first..last (none when last < first).
inline std::vector<ActivityEvent> range(int first, int last) {
  std::vector<ActivityEvent> out;
  for (int i = first; i <= last; ++i) out.push_back(numbered(i));
  return out;
}

// The ranges first..last one after the other.
inline std::vector<ActivityEvent> ranges(std::initializer_list<std::pair<int, int>> parts) {
  std::vector<ActivityEvent> out;
  for (auto [first, last] : parts) {
    for (auto& e : range(first, last)) out.push_back(std::move(e));
  }
  return out;
}

// Compares without printing 20000 records when they differ.
inline void expect_records(const std::vector<ActivityEvent>& got, const std::vector<ActivityEvent>& want,
                           const char* when) {
  ASSERT_EQ(got.size(), want.size()) << when;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == want[i]) << when << ": record " << i << " is \"" << got[i].window_title
                                   << "\", expected \"" << want[i].window_title << "\"";
  }
}

inline void expect_records(const std::vector<ActivityEvent>& got, int first, int last, const char* when) {
  expect_records(got, range(first, last), when);
}

// Runs `body` on the queue file in `d` in a child process that then ends without closing anything,
// at once with _exit, or, when `killed`, by SIGKILL once it has got through. Answers whether it
// got through; the body's answer other than 0 is the child's exit status.
inline bool run_child(const TempDir& d, bool killed, const std::function<int(ActivityQueue&)>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    auto q = open_sqlite_queue(d.str() + "/" + kQueueFileName);
    if (!q) ::_exit(2);
    if (int failed = body(**q)) ::_exit(failed);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (killed) ::pause();
    ::_exit(0);  // the queue is never destroyed, as when the agent ends
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  const bool ran = ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (killed) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ran && (killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A second process in a write transaction on the file until release() or its end. (A process
// that took the whole file in exclusive locking mode would keep this one from opening it at all;
// that case is in sqlite_queue_test.cpp.)
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ::_exit(2);
      }
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      (void)!::read(release[0], &c, 1);  // until released, or the test process is gone
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char c;
    held_ = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }

  void release() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace brenzo::state::queue_test
