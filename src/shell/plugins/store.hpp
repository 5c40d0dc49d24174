#pragma once
// Key-value store files: small JSON objects in the application data directory,
// shared between the page (the "plugin:store|…" commands) and native code.
// One in-memory store per file name; a change is written 100 ms later, an
// explicit save at once. No GTK here: the autosave timer is our own thread, and the
// page's calls run on a queue of the task runtime.
//
// A stored value is never changed in place: a set puts a new one in its place. So the locks
// are held only to find, put in or take out a value, and a save, an answer or a native reader
// that holds a value reads it (renders it, copies it) after the lock is gone, whatever changes
// meanwhile; a replaced value is freed by whoever held it last, never under a lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/call.hpp"
#include "platform/indexed_map.hpp"
#include "platform/result.hpp"
#include "runtime/serial_queue.hpp"

namespace brenzo::plugins::store {

// The bridge's JSON type: values pass between the page and a store without conversion.
using Json = bridge::Json;

// How deep a value may nest (an empty array or object is one level). Far beyond any real
// setting, and shallow enough that rendering, copying and comparing a value, which recurse
// once per level, stay well within any thread's stack. The file itself, one object around
// the values, may nest one level more.
inline constexpr std::size_t kMaxValueDepth = 512;
// The largest file a store writes or reads back. A setting is a few hundred bytes; the bound
// keeps a save short (a quit waits for the last one) and the content's memory small. The
// pretty-printed size is what counts: indentation grows with depth, so a deep value renders
// far larger than the message that carried it.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kEmptyStoreBytes = 2;  // "{}"

// "16 MiB", or the bytes when not whole MiB.
std::string size_text(std::size_t bytes);

// One top-level member of a store: its value, shared and never changed, and what the member
// adds to the file (member_bytes), kept so that replacing it never measures the old value again.
struct StoredValue {
  std::shared_ptr<const Json> value;
  std::size_t bytes = 0;
};
using Members = IndexedMap<std::string, StoredValue>;
// The members in their order, as a save writes them and entries answers them.
using Entries = std::vector<std::pair<std::string, std::shared_ptr<const Json>>>;

class StoreCollection;

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(StoreCollection& owner, std::string name, std::filesystem::path file);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

  // Reads. find answers the stored value itself, get a copy of it; both nothing when the key
  // is absent.
  std::shared_ptr<const Json> find(const std::string& key);
  std::optional<Json> get(const std::string& key);
  bool has(const std::string& key);
  std::vector<std::string> keys();
  Entries entries();
  std::size_t length();

  // Changes; each one schedules a save 100 ms later. set keeps the value it is given (the page's
  // moves in, never copied) and refuses, changing nothing, a value nested deeper than
  // kMaxValueDepth or one that would make the file pass the collection's largest file
  // (kMaxFileBytes unless set otherwise).
  Result<void> set(const std::string& key, Json value);
  bool remove(const std::string& key);  // true when the key existed
  void clear();
  void reset();  // back to the defaults, which are an empty object

  // Replaces the content with the file's (missing file = empty object).
  Result<void> reload();
  // Writes the content now: temporary file, then rename over the old one.
  Result<void> save();

  bool dirty();

 private:
  // For a store opened again: writes pending changes, else reads the file afresh.
  Result<void> refresh();
  // Renders and writes the content; the caller holds save_mu_.
  Result<void> write_out();
  // The autosave's write: nothing when an explicit save has already written the change.
  Result<void> save_if_dirty();
  friend class StoreCollection;
  void changed();
  Entries entries_locked() const;  // the caller holds data_mu_

  StoreCollection& owner_;
  std::string name_;
  std::filesystem::path file_;
  // Guards members_, bytes_ and dirty_; held to find, put in or take out values, never to copy,
  // render or free one.
  std::mutex data_mu_;
  Members members_;
  std::size_t bytes_ = kEmptyStoreBytes;  // the members as render() writes them
  bool dirty_ = false;
  std::mutex save_mu_;  // one writer at a time, so the newest content is the one left on disk
};

class StoreCollection {
 public:
  // How a store's file is written: through a temporary file and a rename (write_store_file).
  using FileWriter = std::function<Result<void>(const std::filesystem::path& file, const std::string& bytes)>;

  // Stores live in dir (created 0700 on the first save). Tests make the largest file small, and
  // stall a write by passing a writer that waits before it writes.
  explicit StoreCollection(std::filesystem::path dir, std::size_t max_file_bytes = kMaxFileBytes,
                           FileWriter write = nullptr);
  ~StoreCollection();  // writes pending changes, stops the timer thread
  StoreCollection(const StoreCollection&) = delete;
  StoreCollection& operator=(const StoreCollection&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::size_t max_file_bytes() const { return max_file_bytes_; }
  // The queue of the page's calls on these stores: they run one at a time, in the order in
  // which they arrived, off the GUI thread.
  const std::shared_ptr<runtime::SerialQueue>& calls() const { return calls_; }

  // Opens the store for a name that check_store_name accepts, reading the file afresh, and
  // answers its resource id (the same id for the same name while the process runs).
  Result<std::pair<uint32_t, std::shared_ptr<Store>>> load(const std::string& name);
  std::shared_ptr<Store> by_rid(uint32_t rid);
  std::optional<uint32_t> rid_of(const std::string& name);

  // Writes every store with unsaved changes (call before the process ends). The page's calls
  // already queued run first, so that its last changes are written too; a call that hangs holds
  // this up for at most kQueuedCallsWait.
  void save_all();
  static constexpr std::chrono::seconds kQueuedCallsWait{5};

 private:
  friend class Store;
  void schedule(std::shared_ptr<Store> store);
  void timer_loop();

  std::filesystem::path dir_;
  std::size_t max_file_bytes_;
  FileWriter write_;
  std::shared_ptr<runtime::SerialQueue> calls_ = std::make_shared<runtime::SerialQueue>();
  std::mutex mu_;  // guards the maps and the timer's schedule
  std::map<std::string, uint32_t> by_name_;
  std::map<uint32_t, std::shared_ptr<Store>> by_rid_;
  uint32_t next_rid_ = 1;
  std::map<std::shared_ptr<Store>, std::chrono::steady_clock::time_point> due_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread timer_;
};

// Accepts only a plain file name ending in ".json" (the agent's own files in the data
// directory never do), so a store never reads, moves aside or overwrites anything else and
// never leaves the directory: no separators, no control characters, at most kMaxStoreNameBytes.
Result<void> check_store_name(const std::string& name);
// Leaves room for the temporary and moved-aside names derived from it within NAME_MAX.
inline constexpr std::size_t kMaxStoreNameBytes = 200;

// $XDG_DATA_HOME (when absolute) or ~/.local/share, then com.brenzo.desktop-agent.
std::filesystem::path app_data_dir();

// The process's stores in app_data_dir(), shared by the page and the native side.
StoreCollection& default_stores();

// The bridge commands ("plugin:store|<cmd>"): tasks in the collection's queue of calls.
bridge::CommandTable store_plugin_commands();
bridge::CommandTable store_plugin_commands(StoreCollection& stores);

}  // namespace brenzo::plugins::store
