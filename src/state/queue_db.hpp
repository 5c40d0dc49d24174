#pragma once
// Inside the durable queue: the queue file's tables and statements. Two tables of records with
// the same columns: activity_queue, the queue itself, and activity_batches, the records taken out
// for an upload whose outcome is not known yet, each row marked with its batch number. The
// queue's logic (sqlite_queue.cpp) calls these inside the transactions it opens.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "state/app_state.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brenzo::state::queue_db {

class QueueDb {
 public:
  // Opens the file at `path` (created 0600), checks that it is a queue file, adds what an older
  // version's file lacks and switches it to a write-ahead log. Waits up to a second for another
  // process holding the file; from then on, no call waits for it.
  Result<void> open(const std::string& path);
  // After a failure: it came from another process holding the file.
  bool busy() const;
  // How long a write waits for the file before it fails.
  void set_busy_timeout(int ms);

  // BEGIN IMMEDIATE: answers PRAGMA data_version, which changes when another connection commits.
  Result<int64_t> begin();
  // On failure the transaction is rolled back.
  Result<void> commit();
  void rollback();

  // Every call below runs inside a transaction and rolls it back when it fails.
  Result<void> insert(const ActivityEvent& e);
  // Right after records went into the queue: drops the oldest beyond the limit, counted back from
  // the last one inserted (the newest).
  Result<void> trim();
  Result<size_t> length();
  Result<void> read_queue(std::vector<ActivityEvent>& out);
  Result<void> clear_queue();
  Result<bool> batch_out(uint32_t batch);
  // Moves every queued record into batch `batch`, in their order.
  Result<void> move_queue_to_batch(uint32_t batch);
  // Appends the batch's records to the queue in their order, or deletes them; answers how many.
  Result<size_t> return_batch(uint32_t batch);
  Result<size_t> forget_batch(uint32_t batch);
  // Records out in any batch; the same back to the queue, oldest batch first.
  Result<size_t> out_count();
  Result<size_t> return_all_batches();
  // Deletes every batch's records; answers how many.
  Result<size_t> forget_all_batches();
  // PRAGMA data_version outside a transaction.
  Result<int64_t> data_version();

  // Copies the write-ahead log into the file and truncates it, so that text deleted from the file
  // is not left in the log's older pages. Answers false when another connection was reading just
  // then and it must be tried again later.
  bool scrub();

 private:
  struct DbClose {
    void operator()(sqlite3* db) const;
  };
  struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const;
  };
  enum Stmt {
    kInsertStmt, kTrimStmt, kLengthStmt, kSelectStmt, kDeleteStmt, kVersionStmt, kBeginStmt, kCommitStmt,
    kRollbackStmt, kBatchOutStmt, kTakeStmt, kReturnStmt, kForgetStmt, kReturnAllStmt, kForgetAllStmt, kOutCountStmt,
    kCount
  };

  Result<void> prepare_statements();
  sqlite3_stmt* reset(Stmt which);
  Result<void> run(Stmt which);
  Result<int64_t> query_int(Stmt which);
  Result<void> step_done(sqlite3_stmt* s);
  Result<size_t> changes(Stmt which, uint32_t batch);

  std::unique_ptr<sqlite3, DbClose> db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmts_[kCount];
  bool busy_ = false;  // a failure that the rollback after it cleared
};

}  // namespace brenzo::state::queue_db
