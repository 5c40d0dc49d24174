#include "shell/plugins/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/data_folder.hpp"
#include "shell/plugins/store_file.hpp"

namespace brenzo::plugins::store {
namespace fs = std::filesystem;

// A burst of changes (the page sets several keys in a row) is written once.
constexpr auto kAutosaveDelay = std::chrono::milliseconds(100);

// ---- Store ----

Store::Store(StoreCollection& owner, std::string name, fs::path file)
    : owner_(owner), name_(std::move(name)), file_(std::move(file)) {}

std::shared_ptr<const Json> Store::find(const std::string& key) {
  std::lock_guard<std::mutex> l(data_mu_);
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : it->second.value;
}

std::optional<Json> Store::get(const std::string& key) {
  auto value = find(key);
  if (!value) return std::nullopt;
  return *value;
}

bool Store::has(const std::string& key) {
  std::lock_guard<std::mutex> l(data_mu_);
  return members_.count(key) != 0;
}

std::vector<std::string> Store::keys() {
  std::lock_guard<std::mutex> l(data_mu_);
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& [key, member] : members_) out.push_back(key);
  return out;
}

Entries Store::entries() {
  std::lock_guard<std::mutex> l(data_mu_);
  return entries_locked();
}

Entries Store::entries_locked() const {
  Entries out;
  out.reserve(members_.size());
  for (const auto& [key, member] : members_) out.emplace_back(key, member.value);
  return out;
}

std::size_t Store::length() {
  std::lock_guard<std::mutex> l(data_mu_);
  return members_.size();
}

bool Store::dirty() {
  std::lock_guard<std::mutex> l(data_mu_);
  return dirty_;
}

namespace {

std::string oversize_text(Oversize why, std::size_t max_bytes) {
  if (why == Oversize::Depth) {
    return "the store refuses a value nested more than " + std::to_string(kMaxValueDepth) + " levels deep";
  }
  return "the store refuses the value: its file would grow beyond " + size_text(max_bytes);
}

}  // namespace

// Measured before it is kept, outside the lock; the value it replaces is freed after the lock.
Result<void> Store::set(const std::string& key, Json value) {
  const std::size_t max_bytes = owner_.max_file_bytes();
  auto fresh = stored_value(key, std::move(value), max_bytes);
  if (!fresh) return fail(oversize_text(fresh.error(), max_bytes));
  StoredValue replaced;
  {
    std::lock_guard<std::mutex> l(data_mu_);
    auto it = members_.find(key);
    const std::size_t total = bytes_ - (it == members_.end() ? 0 : it->second.bytes) + fresh->bytes;
    if (total > max_bytes) return fail(oversize_text(Oversize::Bytes, max_bytes));
    if (it == members_.end()) members_.emplace(key, std::move(*fresh));
    else replaced = std::exchange(it->second, std::move(*fresh));
    bytes_ = total;
    dirty_ = true;
  }
  changed();
  return {};
}

bool Store::remove(const std::string& key) {
  StoredValue removed;
  {
    std::lock_guard<std::mutex> l(data_mu_);
    auto it = members_.find(key);
    if (it == members_.end()) return false;
    removed = std::move(it->second);
    bytes_ -= removed.bytes;
    members_.erase(it);
    dirty_ = true;
  }
  changed();
  return true;
}

void Store::clear() {
  Members old;
  {
    std::lock_guard<std::mutex> l(data_mu_);
    std::swap(old, members_);
    bytes_ = kEmptyStoreBytes;
    dirty_ = true;
  }
  changed();
}

void Store::reset() { clear(); }

void Store::changed() { owner_.schedule(shared_from_this()); }

// The members read replace the store's; the old ones are freed with `fresh`, after the lock.
Result<void> Store::reload() {
  std::lock_guard<std::mutex> s(save_mu_);
  auto fresh = read_store_file(file_, owner_.max_file_bytes());
  if (!fresh) return fail(fresh.error());
  std::lock_guard<std::mutex> l(data_mu_);
  std::swap(members_, fresh->members);
  bytes_ = fresh->bytes;
  dirty_ = false;
  return {};
}

Result<void> Store::refresh() {
  std::lock_guard<std::mutex> s(save_mu_);
  if (dirty()) {
    // Pending changes go to disk instead of being dropped by a re-read.
    if (auto w = write_out(); !w) {
      std::fprintf(stderr, "[store] %s; kept the unsaved content in memory\n", w.error().c_str());
    }
    return {};
  }
  auto fresh = read_store_file(file_, owner_.max_file_bytes());
  if (!fresh) return fail(fresh.error());
  std::lock_guard<std::mutex> l(data_mu_);
  if (dirty_) return {};  // changed while the file was read: the change is newer and will be written
  std::swap(members_, fresh->members);
  bytes_ = fresh->bytes;
  return {};
}

Result<void> Store::save() {
  std::lock_guard<std::mutex> s(save_mu_);
  return write_out();
}

// Checked under the save lock: a save that ran in between has cleared the flag, and the file
// is not written a second time behind the caller's back.
Result<void> Store::save_if_dirty() {
  std::lock_guard<std::mutex> s(save_mu_);
  if (!dirty()) return {};
  return write_out();
}

// The lock is held only to take the members' values, never to render or write them: the page's
// calls wait for neither. A change made meanwhile marks the store dirty again, and the next save
// (the autosave it schedules, or the one on the way out) writes it.
Result<void> Store::write_out() {
  Entries members;
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> l(data_mu_);
    members = entries_locked();
    bytes = bytes_;
    dirty_ = false;
  }
  auto written = owner_.write_(file_, render(members, bytes));
  if (!written) {
    std::lock_guard<std::mutex> l(data_mu_);
    dirty_ = true;  // still to be written
  }
  return written;
}

// ---- StoreCollection ----

StoreCollection::StoreCollection(fs::path dir, std::size_t max_file_bytes, FileWriter write)
    : dir_(std::move(dir)), max_file_bytes_(max_file_bytes), write_(write ? std::move(write) : write_store_file) {}

StoreCollection::~StoreCollection() {
  // The queued calls refer to this collection: none may outlive it.
  while (!calls_->wait_idle(std::chrono::minutes(1))) {
    std::fprintf(stderr, "[store] still waiting for a call on a store to finish\n");
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  save_all();
}

Result<std::pair<uint32_t, std::shared_ptr<Store>>> StoreCollection::load(const std::string& name) {
  if (auto ok = check_store_name(name); !ok) return fail(ok.error());
  std::shared_ptr<Store> store;
  uint32_t rid = 0;
  bool is_new = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = by_name_.find(name); it != by_name_.end()) {
      rid = it->second;
      store = by_rid_.at(rid);
    } else {
      store = std::make_shared<Store>(*this, name, dir_ / name);
      rid = next_rid_++;
      by_name_.emplace(name, rid);
      by_rid_.emplace(rid, store);
      is_new = true;
    }
  }
  auto read = is_new ? store->reload() : store->refresh();
  if (!read) {
    if (is_new) {  // a store that could not be read is not open
      std::lock_guard<std::mutex> l(mu_);
      by_name_.erase(name);
      by_rid_.erase(rid);
    }
    return fail(read.error());
  }
  return std::make_pair(rid, store);
}

std::shared_ptr<Store> StoreCollection::by_rid(uint32_t rid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_rid_.find(rid);
  return it == by_rid_.end() ? nullptr : it->second;
}

std::optional<uint32_t> StoreCollection::rid_of(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

void StoreCollection::save_all() {
  if (!calls_->wait_idle(kQueuedCallsWait)) {
    std::fprintf(stderr, "[store] a call on a store did not finish within %llds; writing what the stores hold\n",
                 static_cast<long long>(kQueuedCallsWait.count()));
  }
  std::vector<std::shared_ptr<Store>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [rid, s] : by_rid_) all.push_back(s);
    due_.clear();
  }
  for (auto& s : all) {
    if (auto r = s->save_if_dirty(); !r) std::fprintf(stderr, "[store] %s: %s\n", s->name().c_str(), r.error().c_str());
  }
}

void StoreCollection::schedule(std::shared_ptr<Store> store) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  // Every change pushes the save back, so a burst of changes is written once.
  due_[std::move(store)] = std::chrono::steady_clock::now() + kAutosaveDelay;
  if (!timer_.joinable()) {
    try {
      timer_ = std::thread(&StoreCollection::timer_loop, this);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[store] could not start the autosave thread: %s\n", e.what());
      return;
    }
  }
  cv_.notify_all();
}

void StoreCollection::timer_loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(l, [&] { return stopping_ || !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->second;
    for (auto& [s, t] : due_) next = std::min(next, t);
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(l, next);
      continue;
    }
    std::vector<std::shared_ptr<Store>> ready;
    auto now = std::chrono::steady_clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        ready.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    l.unlock();
    for (auto& s : ready) {
      if (auto r = s->save_if_dirty(); !r) std::fprintf(stderr, "[store] %s: %s\n", s->name().c_str(), r.error().c_str());
    }
    l.lock();
  }
}

// ---- Names and the default directory ----

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Result<void> check_store_name(const std::string& name) {
  if (name.empty()) return fail("store path is empty");
  if (name.size() > kMaxStoreNameBytes) {
    return fail("store path is longer than " + std::to_string(kMaxStoreNameBytes) + " bytes");
  }
  if (name.find('\0') != std::string::npos) return fail("store path contains a NUL character");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return fail("store path contains a control character");
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return fail("store path `" + name + "` must be a plain file name inside the application data directory");
  }
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return fail("store path `" + name + "` must name a .json file");
  }
  return {};
}

fs::path app_data_dir() { return agent_data_folder(); }

StoreCollection& default_stores() {
  // Leaked on purpose: blocking tasks may still use it while the process exits.
  static StoreCollection* stores = new StoreCollection(app_data_dir());
  return *stores;
}

}  // namespace brenzo::plugins::store
