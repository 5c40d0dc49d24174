/*
 * PendingChanges keeps pushed records and batch settlements in one ordered list, and `counted_`
 * holds how many of them the queue's length counts. apply() replays the list into the file inside
 * the caller's transaction and then trims to the limit. written() empties the list and appends
 * pushed records and returned copies to the mirror, so it must run only after the commit.
 */
#include "state/queue_pending.hpp"

#include <algorithm>

namespace brenzo::state::queue_pending {

size_t PendingChanges::settles() const {
  return static_cast<size_t>(std::count_if(changes_.begin(), changes_.end(), [](const auto& c) {
    return std::holds_alternative<Settle>(c);
  }));
}

size_t PendingChanges::copies() const {
  size_t n = 0;
  for (const auto& c : changes_) {
    if (const auto* s = std::get_if<Settle>(&c); s && s->out.copy) n += s->out.copy->size();
  }
  return n;
}

void PendingChanges::push(ActivityEvent event) {
  changes_.emplace_back(std::move(event));
  ++counted_;
}

void PendingChanges::settle(OutBatch batch, BatchFate fate) {
  Settle s{std::move(batch), fate};
  // Only a returned batch adds to the length. A delivered or dropped batch counts zero and lets
  // its copy go.
  if (fate == BatchFate::Returned) s.counted = s.out.count;
  else s.out.copy.reset();
  counted_ += s.counted;
  changes_.emplace_back(std::move(s));
}

void PendingChanges::return_left_out(size_t count) {
  // With `left_out` set, apply() returns every batch in the file, so batch 0 is never looked up.
  // With no copy, the mirror is forgotten.
  changes_.emplace_back(Settle{OutBatch{0, count, std::nullopt}, BatchFate::Returned, count, true});
  counted_ += count;
}

void PendingChanges::drop_oldest() {
  for (auto it = changes_.begin(); it != changes_.end(); ++it) {
    if (std::holds_alternative<ActivityEvent>(*it)) {
      changes_.erase(it);
      --counted_;
      return;
    }
    // A Settle whose count is already 0 is passed over for the next change.
    if (auto& s = std::get<Settle>(*it); s.counted > 0) {
      --s.counted;
      --counted_;
      return;
    }
  }
}

Result<void> PendingChanges::apply(queue_db::QueueDb& db, Applied& a) const {
  for (const auto& c : changes_) {
    if (const auto* e = std::get_if<ActivityEvent>(&c)) {
      if (auto r = db.insert(*e); !r) return r;
      ++a.appended;
      continue;
    }
    const auto& s = std::get<Settle>(c);
    if (s.fate != BatchFate::Returned) {
      if (auto r = db.forget_batch(s.out.batch); !r) return fail(r.error());
      a.scrub = true;
      continue;
    }
    auto moved = s.left_out ? db.return_all_batches() : db.return_batch(s.out.batch);
    if (!moved) return fail(moved.error());
    a.appended += *moved;
    // The mirror can follow only with the very records that went back.
    if ((s.out.copy ? s.out.copy->size() : 0) != *moved) a.mirror_keeps = false;
  }
  if (a.appended) {
    if (auto r = db.trim(); !r) return r;
  }
  return {};
}

void PendingChanges::written(std::deque<ActivityEvent>* mirror) {
  if (mirror) {
    for (auto& c : changes_) {
      if (auto* e = std::get_if<ActivityEvent>(&c)) {
        mirror->push_back(std::move(*e));
      } else if (auto& s = std::get<Settle>(c); s.fate == BatchFate::Returned && s.out.copy) {
        for (auto& e : *s.out.copy) mirror->push_back(std::move(e));
      }
    }
  }
  changes_.clear();
  counted_ = 0;
}

}  // namespace brenzo::state::queue_pending
