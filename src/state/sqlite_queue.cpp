#include "state/sqlite_queue.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "state/queue_file.hpp"

namespace brenzo::state {
namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Ids only ever grow by one per insert, and rows only leave from the oldest end
// (the limit) or all at once (a drain), so the stored ids are always contiguous and
// the length is max - min + 1: two index look-ups instead of a count over the table.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS activity_queue ("
    " id INTEGER PRIMARY KEY,"
    " event_type TEXT NOT NULL, app_name TEXT NOT NULL, window_title TEXT NOT NULL,"
    " url TEXT, duration_seconds INTEGER, timestamp TEXT NOT NULL,"
    " metadata TEXT)";  // the metadata's JSON text as given, keys in their order
constexpr const char* kInsert =
    "INSERT INTO activity_queue (event_type, app_name, window_title, url, duration_seconds, timestamp, metadata)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kTrim = "DELETE FROM activity_queue WHERE id <= ?1";
constexpr const char* kLength =
    "SELECT coalesce((SELECT max(id) FROM activity_queue) - (SELECT min(id) FROM activity_queue) + 1, 0)";
constexpr const char* kSelectAll =
    "SELECT id, event_type, app_name, window_title, url, duration_seconds, timestamp, metadata"
    " FROM activity_queue ORDER BY id";
// Runs inside the drain's write transaction, so the rows are exactly those just read;
// without a WHERE clause SQLite empties the table in one step instead of row by row.
constexpr const char* kDeleteAll = "DELETE FROM activity_queue";

using queue_file::log_line;

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Binds a text by pointer: the bytes outlive the statement's step.
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), static_cast<sqlite3_uint64>(v.size()), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

std::string metadata_text(const Json& m) {
  try {
    return m.dump();
  } catch (const Json::exception&) {
    // Only a record built natively with broken UTF-8 gets here; keep it rather than lose it.
    return m.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The file is the truth; `mirror_` holds the same records in memory while this connection
// alone has written the file since they were stored, so a drain hands them out without
// reading and parsing every row again. PRAGMA data_version tells when another connection
// (another agent on the same data directory) has committed, and the rows are then read back.
class SqliteQueue final : public ActivityQueue {
 public:
  // `in_use` tells a file that another process holds locked from one that is damaged.
  static Result<std::unique_ptr<SqliteQueue>> open(const std::string& path, bool* in_use = nullptr);

  // Records that the file refused get one more chance when the queue goes, if the run did not
  // already write them (the agent ends through flush(), without destroying anything).
  ~SqliteQueue() override {
    if (auto r = flush(std::chrono::milliseconds(1000)); !r) log_line(r.error());
  }

  Result<void> flush(std::chrono::milliseconds wait) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsaved_.empty() || !stmts_[kInsertStmt]) return {};
    sqlite3_busy_timeout(db_.get(), static_cast<int>(wait.count()));
    auto saved = save_unsaved();
    sqlite3_busy_timeout(db_.get(), 0);
    if (saved) return {};
    return fail(std::to_string(unsaved_.size()) + " records could not be saved at the end of the run (" + saved.error() +
                ")");
  }
  size_t push(ActivityEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unsaved_.push_back(std::move(event));
    if (auto saved = save_unsaved(); !saved) {
      report_failure("could not save a record (" + saved.error() +
                     "); keeping it in memory until the file takes writes");
      // The limit holds over the file and memory together, oldest first, and every stored
      // record is older than those in memory. A stored one that cannot be deleted now is
      // skipped from here on; the next write that works deletes it.
      while (length() > kQueueLimit) {
        if (dropped_ < stored_) ++dropped_;
        else unsaved_.pop_front();
      }
    }
    return length();
  }

  Result<std::vector<ActivityEvent>> drain() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ActivityEvent> out;
    if (auto taken = take_stored(out); !taken) {
      // Nothing is handed out twice, and nothing out of order: the records in memory are newer
      // than the stored ones, so they wait with them for the next drain. And nothing is handed
      // out as if it were all: the file may hold records this run does not know of.
      report_failure("could not take the stored records (" + taken.error() + "); they wait for the next drain");
      return fail("the activity queue could not be read (" + taken.error() + "); its records stay queued");
    }
    for (auto& e : unsaved_) out.push_back(std::move(e));
    unsaved_.clear();
    return out;
  }

  size_t size() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Records waiting in memory go to the file as soon as it takes writes again, so that as
    // few as possible depend on the run ending well.
    if (!unsaved_.empty()) (void)save_unsaved();
    if (auto n = stored_length()) {
      stored_ = *n;
      dropped_ = std::min(dropped_, stored_);
    }
    return length();
  }

 private:
  Result<void> open_file(const std::string& path);

  size_t length() const { return stored_ - dropped_ + unsaved_.size(); }

  enum Stmt {
    kInsertStmt, kTrimStmt, kLengthStmt, kSelectStmt, kDeleteStmt, kVersionStmt, kBegin, kCommit, kRollback, kCount
  };

  sqlite3_stmt* reset(Stmt which) {
    sqlite3_stmt* s = stmts_[which].get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }

  Result<void> run(Stmt which) {
    sqlite3_stmt* s = reset(which);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db_error(db_.get()));
    return {};
  }

  Result<int64_t> query_int(Stmt which) {
    sqlite3_stmt* s = reset(which);
    if (sqlite3_step(s) != SQLITE_ROW) {
      sqlite3_reset(s);
      return fail(db_error(db_.get()));
    }
    auto n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return n;
  }

  Result<size_t> stored_length() {
    auto n = query_int(kLengthStmt);
    if (!n) return fail(n.error());
    return static_cast<size_t>(*n);
  }

  void rollback() {
    if (!sqlite3_get_autocommit(db_.get())) (void)run(kRollback);
  }

  // Takes the write lock; forgets the mirror when another connection has committed since.
  Result<void> begin() {
    if (auto r = run(kBegin); !r) return r;
    auto version = query_int(kVersionStmt);
    if (!version) {
      rollback();
      return fail(version.error());
    }
    if (*version != data_version_) mirror_valid_ = false;
    data_version_ = *version;
    return {};
  }

  Result<void> commit() {
    if (auto r = run(kCommit); !r) {
      auto err = r.error();
      rollback();
      return fail(err);
    }
    return {};
  }

  Result<void> step_done(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return {};
    auto err = db_error(db_.get());
    rollback();
    return fail(err);
  }

  Result<int64_t> insert(const ActivityEvent& e) {
    sqlite3_stmt* s = reset(kInsertStmt);
    bind_text(s, 1, e.event_type);
    bind_text(s, 2, e.app_name);
    bind_text(s, 3, e.window_title);
    if (e.url) bind_text(s, 4, *e.url);
    if (e.duration_seconds) sqlite3_bind_int64(s, 5, *e.duration_seconds);
    bind_text(s, 6, e.timestamp);
    std::string meta;
    if (e.metadata) {
      meta = metadata_text(*e.metadata);
      bind_text(s, 7, meta);
    }
    if (auto r = step_done(s); !r) return fail(r.error());
    return sqlite3_last_insert_rowid(db_.get());
  }

  // Writes every record waiting in memory (oldest first) and applies the limit, in
  // one transaction; the records are durable once this answers.
  Result<void> save_unsaved() {
    if (auto r = begin(); !r) return r;
    int64_t last = 0;
    for (const auto& e : unsaved_) {
      auto id = insert(e);
      if (!id) return fail(id.error());
      last = *id;
    }
    sqlite3_stmt* trim = reset(kTrimStmt);
    sqlite3_bind_int64(trim, 1, last - static_cast<int64_t>(kQueueLimit));
    if (auto r = step_done(trim); !r) return r;
    auto length = stored_length();
    if (!length) {
      rollback();
      return fail(length.error());
    }
    if (auto r = commit(); !r) return r;
    stored_ = *length;
    dropped_ = 0;  // the limit above deleted them
    if (mirror_valid_) {
      for (auto& e : unsaved_) mirror_.push_back(std::move(e));
      while (mirror_.size() > stored_) mirror_.pop_front();
      if (mirror_.size() != stored_) forget_mirror();
    }
    unsaved_.clear();
    failing_ = false;
    if (scrub_pending_) scrub();
    return {};
  }

  void forget_mirror() {
    mirror_.clear();
    mirror_valid_ = false;
  }

  static void read_row(sqlite3_stmt* s, ActivityEvent& e) {
    e.event_type = column_text(s, 1);
    e.app_name = column_text(s, 2);
    e.window_title = column_text(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) e.url = column_text(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL) {
      e.duration_seconds = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
    }
    e.timestamp = column_text(s, 6);
    if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
      auto text = column_text(s, 7);
      Json m = Json::parse(text, nullptr, false);
      // Only an outside edit of the file gets here; the record still goes out, without it.
      if (m.is_discarded()) log_line("a stored record's metadata is not JSON; it is sent without it");
      else e.metadata = std::move(m);
    }
  }

  Result<void> read_all(std::vector<ActivityEvent>& out) {
    sqlite3_stmt* s = reset(kSelectStmt);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ActivityEvent e;
      read_row(s, e);
      out.push_back(std::move(e));
    }
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return {};
    auto err = db_error(db_.get());
    rollback();
    return fail(err);
  }

  // Hands out every stored record and deletes exactly those, in one transaction.
  Result<void> take_stored(std::vector<ActivityEvent>& out) {
    if (auto r = begin(); !r) return r;
    auto length = stored_length();
    if (!length) {
      rollback();
      return fail(length.error());
    }
    const bool from_mirror = mirror_valid_ && mirror_.size() == *length;
    if (!from_mirror) {
      if (auto r = read_all(out); !r) return r;
    }
    if (auto r = step_done(reset(kDeleteStmt)); !r) return r;
    if (auto r = commit(); !r) return r;
    if (from_mirror) out.assign(std::make_move_iterator(mirror_.begin()), std::make_move_iterator(mirror_.end()));
    // Those dropped by the limit while the file refused writes are not handed out.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(dropped_, out.size())));
    dropped_ = 0;
    mirror_.clear();
    mirror_valid_ = true;  // the file is empty, and so is the mirror
    stored_ = 0;
    scrub();
    return {};
  }

  // The drained records' text must not stay on disk: the delete left none in the file's pages
  // (see delete_securely), but the write-ahead log still holds those pages as they were before,
  // many copies of each record. Copying the log into the file (which also cuts the freed pages
  // off it) and truncating the log removes them. When another connection reads just then, this
  // is tried again after the next commit.
  void scrub() {
    scrub_pending_ = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
                     SQLITE_OK;
  }

  // One line per run of failures, not one per record.
  void report_failure(const std::string& text) {
    if (failing_) return;
    failing_ = true;
    log_line(text);
  }

  std::mutex mutex_;
  DbPtr db_;
  StmtPtr stmts_[kCount];
  size_t stored_ = 0;
  size_t dropped_ = 0;  // the oldest stored records that the limit dropped while the file refused writes
  bool scrub_pending_ = false;
  std::deque<ActivityEvent> mirror_;  // the stored records, while mirror_valid_
  bool mirror_valid_ = false;
  int64_t data_version_ = -1;
  std::deque<ActivityEvent> unsaved_;  // newer than everything stored
  bool failing_ = false;
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string err = msg ? msg : db_error(db);
  sqlite3_free(msg);
  return fail(err);
}

// Answers the first column of the first row as text.
Result<std::string> query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(db_error(db));
  StmtPtr s(raw);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return column_text(s.get(), 0);
  if (rc == SQLITE_DONE) return std::string();
  return fail(db_error(db));
}

// Deleted records leave no readable text in the file. With auto_vacuum FULL every commit cuts
// the freed pages off the end of the file, so only the cells deleted from pages that stay need
// zeros, and those pages are written anyway (secure_delete FAST); a drain then writes a few pages
// where zeroing every freed page would write them all. A file made without auto_vacuum takes it
// through one VACUUM, which also drops what older runs left in its free pages; until that
// succeeds (another process holding the file), every deleted page is zeroed instead.
Result<void> delete_securely(sqlite3* db) {
  auto mode = query_text(db, "PRAGMA auto_vacuum");
  if (!mode) return fail(mode.error());
  if (*mode != "1") {
    if (auto r = exec(db, "VACUUM"); !r) log_line("could not compact the file yet (" + r.error() + ")");
    mode = query_text(db, "PRAGMA auto_vacuum");
    if (!mode) return fail(mode.error());
  }
  return exec(db, *mode == "1" ? "PRAGMA secure_delete=FAST" : "PRAGMA secure_delete=ON");
}

// The file and its WAL companions are readable by the user alone: SQLite gives the
// companions the main file's mode, so the main file is made 0600 before SQLite opens it.
Result<void> prepare_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) return fail(std::string("cannot set its mode: ") + std::strerror(err));
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);  // absent is fine
  return {};
}

Result<void> SqliteQueue::open_file(const std::string& path) {
  if (auto r = prepare_file(path); !r) return fail(r.error());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) return fail(db_error(raw));
  sqlite3* db = raw;
  // Another agent holding the file while we start: wait for it, but briefly. Once open, no call
  // waits at all (see the end).
  sqlite3_busy_timeout(db, 1000);
  // Checked before anything is written, so a file that is not ours is moved aside untouched.
  auto check = query_text(db, "PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail("damaged: " + *check);
  // Takes effect with the first table of a new file; an older file takes it below.
  if (auto r = exec(db, "PRAGMA auto_vacuum=FULL"); !r) return fail(r.error());
  if (auto r = exec(db, kSchema); !r) return fail(r.error());

  const char* sql[kCount] = {kInsert,           kTrim,          kLength,  kSelectAll, kDeleteAll,
                             "PRAGMA data_version", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  for (int i = 0; i < kCount; ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return fail(db_error(db));
    }
    stmts_[i].reset(s);
  }
  // The statements compiled: the file is ours, and may be changed.
  if (auto r = delete_securely(db); !r) return fail(r.error());
  auto mode = query_text(db, "PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail("the file does not take a write-ahead log (journal mode " + *mode + ")");
  // NORMAL in WAL mode: a committed transaction survives the process being killed;
  // only a power loss can take the last commits since the log was last synced.
  if (auto r = exec(db, "PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  // A run that ended between a drain and its scrub left the drained records in the log.
  scrub();
  auto length = stored_length();
  if (!length) return fail(length.error());
  stored_ = *length;
  // Records left by an earlier run are read from the file at the first drain.
  mirror_valid_ = *length == 0;
  auto version = query_int(kVersionStmt);
  if (!version) return fail(version.error());
  data_version_ = *version;
  // Every call is answered on the GUI thread: a file that another process holds is not waited
  // for; pushes keep their records in memory and drains hand out nothing until it is free.
  sqlite3_busy_timeout(db, 0);
  return {};
}

Result<std::unique_ptr<SqliteQueue>> SqliteQueue::open(const std::string& path, bool* in_use) {
  auto q = std::make_unique<SqliteQueue>();
  auto opened = q->open_file(path);
  if (opened) return q;
  if (in_use && q->db_) {
    const int code = sqlite3_errcode(q->db_.get()) & 0xff;
    *in_use = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  }
  return fail(opened.error());
}

}  // namespace

Result<std::unique_ptr<ActivityQueue>> open_sqlite_queue(const std::string& path) {
  return queue_file::open(path, nullptr);
}

namespace queue_file {

void log_line(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "[activity-queue] %s\n", text.c_str());
}

Result<std::unique_ptr<ActivityQueue>> open(const std::string& path, bool* in_use) {
  auto q = SqliteQueue::open(path, in_use);
  if (!q) return fail(q.error());
  return std::unique_ptr<ActivityQueue>(std::move(*q));
}

}  // namespace queue_file

}  // namespace brenzo::state
