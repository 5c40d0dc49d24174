// The page's side of the store files: "plugin:store|<cmd>".
//
// Every command is a task in the collection's queue of calls, so the GUI thread only hands a call
// over: the work that grows with a value (keeping it, writing the answer's text, freeing what it
// replaced, reading or writing the file) runs on the queue's thread, and the calls still run one
// at a time in the order in which the page made them (a get issued right after a set, without
// waiting for its answer, sees the set).
#include <string_view>
#include <type_traits>

#include "platform/json_read.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {
namespace {

using bridge::CommandCall;
using bridge::CommandDef;
using bridge::CommandTable;
using bridge::Handler;
using bridge::RunsOn;
using bridge::TextHandler;

std::string invalid_args(std::string_view key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + reason;
}

Result<Json*> member(CommandCall& c, std::string_view key) {
  if (!c.bytes_payload && c.args.is_object()) {
    auto it = c.args.find(std::string(key));
    if (it != c.args.end()) return &*it;
  }
  return fail(invalid_args(key, c.cmd, "command " + c.cmd + " missing required key " + std::string(key)));
}

Result<std::string> read_text(CommandCall& c, std::string_view key) {
  auto m = member(c, key);
  if (!m) return fail(m.error());
  auto v = json_to_string(**m);
  if (!v) return fail(invalid_args(key, c.cmd, v.error()));
  return *v;
}

Result<std::shared_ptr<Store>> read_store(StoreCollection& stores, CommandCall& c) {
  auto m = member(c, "rid");
  if (!m) return fail(m.error());
  auto rid = json_to_u32(**m);
  if (!rid) return fail(invalid_args("rid", c.cmd, rid.error()));
  auto store = stores.by_rid(*rid);
  if (!store) return fail("no store is open with resource id " + std::to_string(*rid));
  return store;
}

// A command in the collection's queue. fn answers a value, or (Result<std::string>) the
// answer already written as JSON text, which spares building a tree of stored values first.
template <class F>
CommandDef queued(StoreCollection& stores, const char* cmd, F fn) {
  CommandDef def{std::string("plugin:store|") + cmd, RunsOn::Task, nullptr};
  def.queue = stores.calls();
  if constexpr (std::is_same_v<std::invoke_result_t<F, CommandCall&>, Result<std::string>>) {
    def.text_handler = TextHandler(std::move(fn));
  } else {
    def.handler = Handler(std::move(fn));
  }
  return def;
}

// A command on an open store, with the key argument when the command takes one.
template <class F>
CommandDef on_store(StoreCollection& stores, const char* cmd, F fn) {
  using Answer = std::invoke_result_t<F, Store&, CommandCall&>;
  return queued(stores, cmd, [&stores, fn](CommandCall& c) -> Answer {
    auto store = read_store(stores, c);
    if (!store) return fail(store.error());
    return fn(**store, c);
  });
}

template <class F>
CommandDef on_key(StoreCollection& stores, const char* cmd, F fn) {
  using Answer = std::invoke_result_t<F, Store&, const std::string&, CommandCall&>;
  return on_store(stores, cmd, [fn](Store& s, CommandCall& c) -> Answer {
    auto key = read_text(c, "key");
    if (!key) return fail(key.error());
    return fn(s, *key, c);
  });
}

Result<Json> null_or(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// "[v1,v2,…]" for the values that write(out, i) appends one by one.
template <class Write>
std::string json_list(std::size_t n, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    write(out, i);
  }
  out += ']';
  return out;
}

}  // namespace

CommandTable store_plugin_commands() { return store_plugin_commands(default_stores()); }

CommandTable store_plugin_commands(StoreCollection& stores) {
  CommandTable t;
  // The options object of load is accepted and not used: the defaults are an empty store
  // with the 100 ms autosave.
  t.push_back(queued(stores, "load", [&stores](CommandCall& c) -> Result<Json> {
    auto path = read_text(c, "path");
    if (!path) return fail(path.error());
    auto opened = stores.load(*path);
    if (!opened) return fail(opened.error());
    return Json(opened->first);
  }));
  t.push_back(queued(stores, "get_store", [&stores](CommandCall& c) -> Result<Json> {
    auto path = read_text(c, "path");
    if (!path) return fail(path.error());
    auto rid = stores.rid_of(*path);
    return rid ? Json(*rid) : Json(nullptr);
  }));
  t.push_back(on_key(stores, "get", [](Store& s, const std::string& key, CommandCall&) -> Result<std::string> {
    auto value = s.find(key);
    if (!value) return std::string("[null,false]");
    std::string out = "[";
    append_json(out, *value);
    out += ",true]";
    return out;
  }));
  t.push_back(on_key(stores, "set", [](Store& s, const std::string& key, CommandCall& c) -> Result<Json> {
    auto value = member(c, "value");
    if (!value) return fail(value.error());
    return null_or(s.set(key, std::move(**value)));
  }));
  t.push_back(on_key(stores, "delete", [](Store& s, const std::string& key, CommandCall&) -> Result<Json> {
    return Json(s.remove(key));
  }));
  t.push_back(on_key(stores, "has", [](Store& s, const std::string& key, CommandCall&) -> Result<Json> {
    return Json(s.has(key));
  }));
  t.push_back(on_store(stores, "keys", [](Store& s, CommandCall&) -> Result<Json> {
    Json out = Json::array();
    for (auto& k : s.keys()) out.push_back(std::move(k));
    return out;
  }));
  t.push_back(on_store(stores, "values", [](Store& s, CommandCall&) -> Result<std::string> {
    const Entries all = s.entries();
    return json_list(all.size(), [&](std::string& out, std::size_t i) { append_json(out, *all[i].second); });
  }));
  t.push_back(on_store(stores, "entries", [](Store& s, CommandCall&) -> Result<std::string> {
    const Entries all = s.entries();
    return json_list(all.size(), [&](std::string& out, std::size_t i) {
      out += '[';
      append_json(out, Json(all[i].first));
      out += ',';
      append_json(out, *all[i].second);
      out += ']';
    });
  }));
  t.push_back(on_store(stores, "length", [](Store& s, CommandCall&) -> Result<Json> { return Json(s.length()); }));
  t.push_back(on_store(stores, "clear", [](Store& s, CommandCall&) -> Result<Json> {
    s.clear();
    return Json(nullptr);
  }));
  t.push_back(on_store(stores, "reset", [](Store& s, CommandCall&) -> Result<Json> {
    s.reset();
    return Json(nullptr);
  }));
  t.push_back(on_store(stores, "reload", [](Store& s, CommandCall&) -> Result<Json> { return null_or(s.reload()); }));
  t.push_back(on_store(stores, "save", [](Store& s, CommandCall&) -> Result<Json> { return null_or(s.save()); }));
  return t;
}

}  // namespace brenzo::plugins::store
