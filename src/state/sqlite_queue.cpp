#include "state/sqlite_queue.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "state/queue_db.hpp"
#include "state/queue_file.hpp"
#include "state/queue_pending.hpp"

namespace brenzo::state {
namespace {

using queue_file::log_line;
using queue_pending::Applied;
using queue_pending::OutBatch;

// The file is the truth; `mirror_` holds the same queued records in memory while this connection
// alone has written the file since they were stored, so a drain hands them out without reading
// and parsing every row again. PRAGMA data_version tells when another connection (another agent
// on the same data directory) has committed, and the rows are then read back.
//
// Every change is first put in `pending_` and then written with everything pending before it, in
// one transaction; a change the file refuses (another process holds it) stays there for the next
// write that works, so nothing is lost and nothing is made out of order.
class SqliteQueue final : public ActivityQueue {
 public:
  // `in_use` tells a file that another process holds locked from one that is damaged.
  static Result<std::unique_ptr<SqliteQueue>> open(const std::string& path, bool* in_use = nullptr);

  // What waits in memory gets one more chance when the queue goes, if the run did not already
  // write it (the agent ends through flush(), without destroying anything).
  ~SqliteQueue() override {
    if (auto r = flush(std::chrono::milliseconds(1000)); !r) log_line(r.error());
  }

  Result<void> flush(std::chrono::milliseconds wait) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty() || !opened_) return {};
    db_.set_busy_timeout(static_cast<int>(wait.count()));
    auto written = write_pending();
    db_.set_busy_timeout(0);
    if (written) return {};
    std::string what = std::to_string(pending_.records()) + " records";
    if (size_t settles = pending_.settles()) what += " and " + std::to_string(settles) + " upload outcomes";
    return fail(what + " could not be saved at the end of the run (" + written.error() + ")");
  }

  size_t push(ActivityEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push(std::move(event));
    write_or_keep("could not save a record");
    return length();
  }

  Result<std::vector<ActivityEvent>> drain() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return take(std::nullopt);
  }

  Result<QueueDrainedWithBatchesOut> drain_with_batches_out() override {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueDrainedWithBatchesOut d;
    auto records = take(std::nullopt, &d.dropped_out);
    if (!records) return fail(records.error());
    d.records = std::move(*records);
    return d;
  }

  Result<std::vector<ActivityEvent>> take_batch(uint32_t batch) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find_out(batch) != out_.end()) return fail(batch_already_out(batch));
    return take(batch);
  }

  Result<size_t> settle(uint32_t batch, BatchFate fate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = find_out(batch);
    if (it == out_.end()) return fail(batch_not_out(batch));
    pending_.settle(std::move(*it), fate);
    out_.erase(it);
    write_or_keep("could not save an upload's outcome");
    return length();
  }

  size_t return_unsettled() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out_.empty()) return 0;
    size_t n = 0;
    for (auto& b : out_) {
      n += b.count;
      pending_.settle(std::move(b), BatchFate::Returned);
    }
    out_.clear();
    write_or_keep("could not queue again the records of a page that is gone");
    return n;
  }

  size_t size() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // What waits in memory goes to the file as soon as it takes writes again, so that as little
    // as possible depends on the run ending well.
    if (!pending_.empty()) (void)write_pending();
    if (auto n = db_.length()) {
      stored_ = *n;
      dropped_ = std::min(dropped_, stored_);
    }
    return length();
  }

 private:
  Result<void> open_file(const std::string& path);
  Result<void> return_left_out();

  size_t length() const { return stored_ - dropped_ + pending_.counted(); }

  std::vector<OutBatch>::iterator find_out(uint32_t batch) {
    return std::find_if(out_.begin(), out_.end(), [batch](const OutBatch& b) { return b.batch == batch; });
  }

  // Copies are kept for at most a full queue's worth of records, whatever the page leaves out.
  void keep_copy(OutBatch& b, const std::vector<ActivityEvent>& records) {
    size_t kept = pending_.copies();
    for (const auto& o : out_) kept += o.copy ? o.copy->size() : 0;
    if (kept + records.size() <= kQueueLimit) b.copy = records;
  }

  // Writes what is pending; when the file refuses, keeps it for later and holds the limit over
  // the file and memory together.
  void write_or_keep(const char* what) {
    auto written = write_pending();
    if (written) return;
    report_failure(std::string(what) + " (" + written.error() + "); keeping it in memory until the file takes writes");
    drop_beyond_limit();
  }

  // The oldest go first: stored records (skipped from here on; the next write that works deletes
  // them), then the pending ones in order.
  void drop_beyond_limit() {
    while (length() > kQueueLimit) {
      if (dropped_ < stored_) ++dropped_;
      else pending_.drop_oldest();
    }
  }

  // Once committed: the pending changes are in the file, and the mirror follows them.
  void pending_written(const Applied& a, size_t stored) {
    stored_ = stored;
    dropped_ = 0;  // the limit in the file deleted them
    const bool follow = mirror_valid_ && a.mirror_keeps;
    pending_.written(follow ? &mirror_ : nullptr);
    while (mirror_.size() > stored_) mirror_.pop_front();
    if (!follow || mirror_.size() != stored_) forget_mirror();
    failing_ = false;
  }

  // Takes the write lock; forgets the mirror when another connection has committed since.
  Result<void> begin() {
    auto version = db_.begin();
    if (!version) return fail(version.error());
    if (*version != data_version_) forget_mirror();
    data_version_ = *version;
    return {};
  }

  // Writes every pending change in one transaction; they are durable once this answers.
  Result<void> write_pending() {
    if (auto r = begin(); !r) return r;
    Applied a;
    if (auto r = pending_.apply(db_, a); !r) return r;
    auto stored = db_.length();
    if (!stored) return fail(stored.error());
    if (auto r = db_.commit(); !r) return r;
    pending_written(a, *stored);
    if (a.scrub || scrub_pending_) scrub();
    return {};
  }

  // Hands out every queued record and takes them out of the queue, in one transaction that
  // first makes every pending change: into batch `batch`, or out of the file. With
  // `dropped_out`, every batch out leaves the file in the same transaction, and it is set to how
  // many records they held.
  Result<std::vector<ActivityEvent>> take(std::optional<uint32_t> batch, size_t* dropped_out = nullptr) {
    std::vector<ActivityEvent> out;
    bool already_out = false;
    if (auto taken = take_queued(batch, dropped_out, out, already_out); !taken) {
      if (already_out) return fail(batch_already_out(*batch));
      // Nothing is handed out twice, and nothing out of order: what waits in memory is newer
      // than the stored records, so it waits with them. And nothing is handed out as if it were
      // all: the file may hold records this run does not know of.
      report_failure("could not take the stored records (" + taken.error() + "); they wait for the next drain");
      return fail("the activity queue could not be read (" + taken.error() + "); its records stay queued");
    }
    // An empty batch left nothing in the file, and nothing is kept of it here either.
    if (batch && !out.empty()) {
      OutBatch& b = out_.emplace_back(OutBatch{*batch, out.size(), std::nullopt});
      keep_copy(b, out);
    }
    if (dropped_out) out_.clear();
    return out;
  }

  Result<void> take_queued(std::optional<uint32_t> batch, size_t* dropped_out, std::vector<ActivityEvent>& out,
                           bool& already_out) {
    if (auto r = begin(); !r) return r;
    Applied a;
    // Settles made first: a batch that came back is queued, and is taken with the queue.
    if (auto r = pending_.apply(db_, a); !r) return r;
    if (dropped_out) {
      auto dropped = db_.forget_all_batches();
      if (!dropped) return fail(dropped.error());
      *dropped_out = *dropped;
    }
    if (batch) {
      auto out_now = db_.batch_out(*batch);
      if (!out_now) return fail(out_now.error());
      if (*out_now) {  // another connection's
        db_.rollback();
        already_out = true;
        return fail(batch_already_out(*batch));
      }
    }
    auto length = db_.length();
    if (!length) return fail(length.error());
    // The mirror as it will be once the pending changes are in it.
    const bool from_mirror = mirror_valid_ && a.mirror_keeps && mirror_.size() + a.appended >= *length;
    if (!from_mirror) {
      if (auto r = db_.read_queue(out); !r) return r;
    }
    auto moved = batch ? db_.move_queue_to_batch(*batch) : db_.clear_queue();
    if (!moved) return moved;
    if (auto r = db_.commit(); !r) return r;
    pending_written(a, *length);
    if (from_mirror) out.assign(std::make_move_iterator(mirror_.begin()), std::make_move_iterator(mirror_.end()));
    mirror_.clear();
    mirror_valid_ = true;  // the queue is empty, and so is the mirror
    stored_ = 0;
    // Taken into a batch, the records are still in the file; drained, they are not.
    if (!batch || a.scrub || scrub_pending_) scrub();
    return {};
  }

  void forget_mirror() {
    mirror_.clear();
    mirror_valid_ = false;
  }

  // Records that left the file must not stay on disk: the delete left none in the file's pages
  // (see delete_securely), but the write-ahead log still holds those pages as they were before,
  // many copies of each record. When another connection reads just then, this is tried again
  // after the next commit.
  void scrub() { scrub_pending_ = !db_.scrub(); }

  // One line per run of failures, not one per record.
  void report_failure(const std::string& text) {
    if (failing_) return;
    failing_ = true;
    log_line(text);
  }

  std::mutex mutex_;
  queue_db::QueueDb db_;
  bool opened_ = false;
  size_t stored_ = 0;
  size_t dropped_ = 0;  // the oldest stored records that the limit dropped while the file refused writes
  bool scrub_pending_ = false;
  std::deque<ActivityEvent> mirror_;  // the stored records, while mirror_valid_
  bool mirror_valid_ = false;
  int64_t data_version_ = -1;
  queue_pending::PendingChanges pending_;  // every pushed record in it is newer than everything stored
  std::vector<OutBatch> out_;              // oldest first
  bool failing_ = false;
};

Result<void> SqliteQueue::open_file(const std::string& path) {
  if (auto r = db_.open(path); !r) return r;
  // A run that ended between a drain and its scrub left the drained records in the log.
  scrub();
  auto length = db_.length();
  if (!length) return fail(length.error());
  stored_ = *length;
  // Records left by an earlier run are read from the file at the first drain.
  mirror_valid_ = *length == 0;
  auto version = db_.data_version();
  if (!version) return fail(version.error());
  data_version_ = *version;
  if (auto r = return_left_out(); !r) return r;
  // Every call is answered on the GUI thread: a file that another process holds is not waited
  // for; pushes keep their records in memory and drains hand out nothing until it is free.
  db_.set_busy_timeout(0);
  opened_ = true;
  return {};
}

// Records still out in a batch when the file is opened belong to an upload whose outcome never
// came back: the process ended while it waited (killed, crashed, the power cut, the session's end
// taking the agent and its page at once). They are queued again, so that nothing is lost; a
// server that had taken them gets them twice rather than never. When the file refuses the write
// now, that waits for the next write that works, as any other change.
Result<void> SqliteQueue::return_left_out() {
  auto n = db_.out_count();
  if (!n) return fail(n.error());
  if (*n == 0) return {};
  pending_.return_left_out(*n);
  const std::string what = std::to_string(*n) + " records of an upload whose outcome never came back ";
  if (auto r = write_pending(); !r) {
    log_line(what + "are queued again once the file takes writes (" + r.error() + ")");
    failing_ = true;
    drop_beyond_limit();
  } else {
    log_line(what + "are queued again");
  }
  return {};
}

Result<std::unique_ptr<SqliteQueue>> SqliteQueue::open(const std::string& path, bool* in_use) {
  auto q = std::make_unique<SqliteQueue>();
  auto opened = q->open_file(path);
  if (opened) return q;
  if (in_use) *in_use = q->db_.busy();
  return fail(opened.error());
}

}  // namespace

Result<std::unique_ptr<ActivityQueue>> open_sqlite_queue(const std::string& path) {
  return queue_file::open(path, nullptr);
}

namespace queue_file {

Result<std::unique_ptr<ActivityQueue>> open(const std::string& path, bool* in_use) {
  auto q = SqliteQueue::open(path, in_use);
  if (!q) return fail(q.error());
  return std::unique_ptr<ActivityQueue>(std::move(*q));
}

}  // namespace queue_file

}  // namespace brenzo::state
