#include "state/queue_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/queue_file.hpp"

namespace brenzo::state::queue_db {
namespace {

using queue_file::log_line;
using StmtPtr = std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)>;

// Ids only ever grow by one per insert, and rows only leave from the oldest end
// (the limit) or all at once (a drain or a take), so the stored ids are always contiguous and
// the length is max - min + 1: two index look-ups instead of a count over the table.
// A record out in a batch keeps its columns in activity_batches; there its own id keeps the
// order of the records, oldest batch first, and the batch number finds a batch's rows.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS activity_queue ("
    " id INTEGER PRIMARY KEY,"
    " event_type TEXT NOT NULL, app_name TEXT NOT NULL, window_title TEXT NOT NULL,"
    " url TEXT, duration_seconds INTEGER, timestamp TEXT NOT NULL,"
    " metadata TEXT);"  // the metadata's JSON text as given, keys in their order
    "CREATE TABLE IF NOT EXISTS activity_batches ("
    " id INTEGER PRIMARY KEY, batch INTEGER NOT NULL,"
    " event_type TEXT NOT NULL, app_name TEXT NOT NULL, window_title TEXT NOT NULL,"
    " url TEXT, duration_seconds INTEGER, timestamp TEXT NOT NULL,"
    " metadata TEXT);"
    "CREATE INDEX IF NOT EXISTS activity_batches_batch ON activity_batches (batch)";

#define BRENZO_RECORD_COLUMNS "event_type, app_name, window_title, url, duration_seconds, timestamp, metadata"

const char* const kSql[] = {
    "INSERT INTO activity_queue (" BRENZO_RECORD_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "DELETE FROM activity_queue WHERE id <= ?1",
    "SELECT coalesce((SELECT max(id) FROM activity_queue) - (SELECT min(id) FROM activity_queue) + 1, 0)",
    "SELECT id, " BRENZO_RECORD_COLUMNS " FROM activity_queue ORDER BY id",
    // Runs inside the transaction that read or moved the rows, so they are exactly those; without
    // a WHERE clause SQLite empties the table in one step instead of row by row.
    "DELETE FROM activity_queue",
    "PRAGMA data_version",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT EXISTS (SELECT 1 FROM activity_batches WHERE batch = ?1)",
    "INSERT INTO activity_batches (batch, " BRENZO_RECORD_COLUMNS ") SELECT ?1, " BRENZO_RECORD_COLUMNS
    " FROM activity_queue ORDER BY id",
    "INSERT INTO activity_queue (" BRENZO_RECORD_COLUMNS ") SELECT " BRENZO_RECORD_COLUMNS
    " FROM activity_batches WHERE batch = ?1 ORDER BY id",
    "DELETE FROM activity_batches WHERE batch = ?1",
    "INSERT INTO activity_queue (" BRENZO_RECORD_COLUMNS ") SELECT " BRENZO_RECORD_COLUMNS
    " FROM activity_batches ORDER BY id",
    "DELETE FROM activity_batches",
    "SELECT count(*) FROM activity_batches",
};

#undef BRENZO_RECORD_COLUMNS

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

void read_row(sqlite3_stmt* s, ActivityEvent& e) {
  e.event_type = column_text(s, 1);
  e.app_name = column_text(s, 2);
  e.window_title = column_text(s, 3);
  if (sqlite3_column_type(s, 4) != SQLITE_NULL) e.url = column_text(s, 4);
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) e.duration_seconds = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
  e.timestamp = column_text(s, 6);
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
    auto text = column_text(s, 7);
    Json m = Json::parse(text, nullptr, false);
    // Only an outside edit of the file gets here; the record still goes out, without it.
    if (m.is_discarded()) log_line("a stored record's metadata is not JSON; it is sent without it");
    else e.metadata = std::move(m);
  }
}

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
  StmtPtr s(raw, [](sqlite3_stmt* p) { sqlite3_finalize(p); });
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

bool busy_code(sqlite3* db) {
  if (!db) return false;
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace

void QueueDb::DbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void QueueDb::StmtFinalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Result<void> QueueDb::open(const std::string& path) {
  static_assert(sizeof kSql / sizeof kSql[0] == kCount);
  if (auto r = prepare_file(path); !r) return fail(r.error());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) return fail(db_error(raw));
  sqlite3* db = raw;
  // Another agent holding the file while we start: wait for it, but briefly.
  sqlite3_busy_timeout(db, 1000);
  // Checked before anything is written, so a file that is not ours is moved aside untouched.
  auto check = query_text(db, "PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail("damaged: " + *check);
  // Takes effect with the first table of a new file; an older file takes it below.
  if (auto r = exec(db, "PRAGMA auto_vacuum=FULL"); !r) return fail(r.error());
  // A file that is not ours is left as it was: the tables are made (a file of an older version
  // gains the batches' table) in a transaction that is kept only once every statement compiled.
  if (auto r = exec(db, "BEGIN"); !r) return fail(r.error());
  auto made = exec(db, kSchema);
  if (made) made = prepare_statements();
  if (made) made = exec(db, "COMMIT");
  if (!made) {
    busy_ = busy_code(db);  // before the rollback clears it
    (void)exec(db, "ROLLBACK");
    return made;
  }
  // The statements compiled: the file is ours, and may be changed.
  if (auto r = delete_securely(db); !r) return fail(r.error());
  auto mode = query_text(db, "PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail("the file does not take a write-ahead log (journal mode " + *mode + ")");
  // NORMAL in WAL mode: a committed transaction survives the process being killed;
  // only a power loss can take the last commits since the log was last synced.
  return exec(db, "PRAGMA synchronous=NORMAL");
}

Result<void> QueueDb::prepare_statements() {
  for (int i = 0; i < kCount; ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return fail(db_error(db_.get()));
    }
    stmts_[i].reset(s);
  }
  return {};
}

bool QueueDb::busy() const { return busy_ || busy_code(db_.get()); }

void QueueDb::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_.get(), ms); }

sqlite3_stmt* QueueDb::reset(Stmt which) {
  sqlite3_stmt* s = stmts_[which].get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return s;
}

Result<void> QueueDb::run(Stmt which) {
  sqlite3_stmt* s = reset(which);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db_error(db_.get()));
  return {};
}

Result<int64_t> QueueDb::query_int(Stmt which) {
  sqlite3_stmt* s = reset(which);
  if (sqlite3_step(s) != SQLITE_ROW) {
    auto err = db_error(db_.get());
    sqlite3_reset(s);
    rollback();
    return fail(err);
  }
  auto n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return n;
}

void QueueDb::rollback() {
  if (!sqlite3_get_autocommit(db_.get())) (void)run(kRollbackStmt);
}

Result<int64_t> QueueDb::begin() {
  if (auto r = run(kBeginStmt); !r) return fail(r.error());
  return query_int(kVersionStmt);
}

Result<void> QueueDb::commit() {
  if (auto r = run(kCommitStmt); !r) {
    rollback();
    return r;
  }
  return {};
}

Result<void> QueueDb::step_done(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return {};
  auto err = db_error(db_.get());
  rollback();
  return fail(err);
}

Result<void> QueueDb::insert(const ActivityEvent& e) {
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
  return step_done(s);
}

Result<void> QueueDb::trim() {
  sqlite3_stmt* s = reset(kTrimStmt);
  sqlite3_bind_int64(s, 1, sqlite3_last_insert_rowid(db_.get()) - static_cast<sqlite3_int64>(kQueueLimit));
  return step_done(s);
}

Result<size_t> QueueDb::length() {
  auto n = query_int(kLengthStmt);
  if (!n) return fail(n.error());
  return static_cast<size_t>(*n);
}

Result<void> QueueDb::read_queue(std::vector<ActivityEvent>& out) {
  sqlite3_stmt* s = reset(kSelectStmt);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) read_row(s, out.emplace_back());
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return {};
  auto err = db_error(db_.get());
  rollback();
  return fail(err);
}

Result<void> QueueDb::clear_queue() { return step_done(reset(kDeleteStmt)); }

Result<bool> QueueDb::batch_out(uint32_t batch) {
  sqlite3_stmt* s = reset(kBatchOutStmt);
  sqlite3_bind_int64(s, 1, batch);
  int rc = sqlite3_step(s);
  const bool out = rc == SQLITE_ROW && sqlite3_column_int(s, 0) != 0;
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return out;
  auto err = db_error(db_.get());
  rollback();
  return fail(err);
}

Result<size_t> QueueDb::changes(Stmt which, uint32_t batch) {
  sqlite3_stmt* s = reset(which);
  if (which != kReturnAllStmt && which != kForgetAllStmt) sqlite3_bind_int64(s, 1, batch);
  if (auto r = step_done(s); !r) return fail(r.error());
  return static_cast<size_t>(sqlite3_changes64(db_.get()));
}

Result<void> QueueDb::move_queue_to_batch(uint32_t batch) {
  if (auto r = changes(kTakeStmt, batch); !r) return fail(r.error());
  return clear_queue();
}

Result<size_t> QueueDb::return_batch(uint32_t batch) {
  auto n = changes(kReturnStmt, batch);
  if (!n) return n;
  if (auto r = changes(kForgetStmt, batch); !r) return r;
  return n;
}

Result<size_t> QueueDb::forget_batch(uint32_t batch) { return changes(kForgetStmt, batch); }

Result<size_t> QueueDb::out_count() {
  auto n = query_int(kOutCountStmt);
  if (!n) return fail(n.error());
  return static_cast<size_t>(*n);
}

Result<int64_t> QueueDb::data_version() { return query_int(kVersionStmt); }

Result<size_t> QueueDb::return_all_batches() {
  auto n = changes(kReturnAllStmt, 0);
  if (!n) return n;
  if (auto r = changes(kForgetAllStmt, 0); !r) return r;
  return n;
}

Result<size_t> QueueDb::forget_all_batches() { return changes(kForgetAllStmt, 0); }

bool QueueDb::scrub() {
  return sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace brenzo::state::queue_db
