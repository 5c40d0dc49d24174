// The page's side of the store files: "plugin:store|<cmd>", answered within the call.
#include <string_view>

#include "platform/json_read.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {
namespace {

using bridge::CommandCall;
using bridge::CommandDef;
using bridge::CommandTable;
using bridge::Handler;
using bridge::RunsOn;

std::string invalid_args(std::string_view key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + reason;
}

Result<const Json*> member(const CommandCall& c, std::string_view key) {
  if (!c.bytes_payload && c.args.is_object()) {
    auto it = c.args.find(std::string(key));
    if (it != c.args.end()) return &*it;
  }
  return fail(invalid_args(key, c.cmd, "command " + c.cmd + " missing required key " + std::string(key)));
}

Result<std::string> read_text(const CommandCall& c, std::string_view key) {
  auto m = member(c, key);
  if (!m) return fail(m.error());
  auto v = json_to_string(**m);
  if (!v) return fail(invalid_args(key, c.cmd, v.error()));
  return *v;
}

Result<std::shared_ptr<Store>> read_store(StoreCollection& stores, const CommandCall& c) {
  auto m = member(c, "rid");
  if (!m) return fail(m.error());
  auto rid = json_to_u32(**m);
  if (!rid) return fail(invalid_args("rid", c.cmd, rid.error()));
  auto store = stores.by_rid(*rid);
  if (!store) return fail("no store is open with resource id " + std::to_string(*rid));
  return store;
}

// A handler on an open store, with the key argument when the command takes one.
template <class F>
CommandDef on_store(StoreCollection& stores, const char* cmd, F fn) {
  return CommandDef{std::string("plugin:store|") + cmd, RunsOn::Call,
                    Handler([&stores, fn](const CommandCall& c) -> Result<Json> {
                      auto store = read_store(stores, c);
                      if (!store) return fail(store.error());
                      return fn(**store, c);
                    })};
}

template <class F>
CommandDef on_key(StoreCollection& stores, const char* cmd, F fn) {
  return on_store(stores, cmd, [fn](Store& s, const CommandCall& c) -> Result<Json> {
    auto key = read_text(c, "key");
    if (!key) return fail(key.error());
    return fn(s, *key, c);
  });
}

Result<Json> null_or(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

CommandTable store_plugin_commands() { return store_plugin_commands(default_stores()); }

CommandTable store_plugin_commands(StoreCollection& stores) {
  CommandTable t;
  // The options object of load is accepted and not used: the defaults are an empty store
  // with the 100 ms autosave.
  t.push_back(CommandDef{"plugin:store|load", RunsOn::Call, Handler([&stores](const CommandCall& c) -> Result<Json> {
                           auto path = read_text(c, "path");
                           if (!path) return fail(path.error());
                           auto opened = stores.load(*path);
                           if (!opened) return fail(opened.error());
                           return Json(opened->first);
                         })});
  t.push_back(
      CommandDef{"plugin:store|get_store", RunsOn::Call, Handler([&stores](const CommandCall& c) -> Result<Json> {
                   auto path = read_text(c, "path");
                   if (!path) return fail(path.error());
                   auto rid = stores.rid_of(*path);
                   return rid ? Json(*rid) : Json(nullptr);
                 })});
  t.push_back(on_key(stores, "get", [](Store& s, const std::string& key, const CommandCall&) -> Result<Json> {
    auto v = s.get(key);
    return v ? Json::array({*v, true}) : Json::array({nullptr, false});
  }));
  t.push_back(on_key(stores, "set", [](Store& s, const std::string& key, const CommandCall& c) -> Result<Json> {
    auto value = member(c, "value");
    if (!value) return fail(value.error());
    return null_or(s.set(key, **value));
  }));
  t.push_back(on_key(stores, "delete", [](Store& s, const std::string& key, const CommandCall&) -> Result<Json> {
    return Json(s.remove(key));
  }));
  t.push_back(on_key(stores, "has", [](Store& s, const std::string& key, const CommandCall&) -> Result<Json> {
    return Json(s.has(key));
  }));
  t.push_back(on_store(stores, "keys", [](Store& s, const CommandCall&) -> Result<Json> {
    Json out = Json::array();
    for (auto& k : s.keys()) out.push_back(k);
    return out;
  }));
  t.push_back(on_store(stores, "values", [](Store& s, const CommandCall&) -> Result<Json> {
    Json out = Json::array();
    for (auto& v : s.values()) out.push_back(v);
    return out;
  }));
  t.push_back(on_store(stores, "entries", [](Store& s, const CommandCall&) -> Result<Json> {
    Json out = Json::array();
    for (auto& [k, v] : s.entries()) out.push_back(Json::array({k, v}));
    return out;
  }));
  t.push_back(on_store(stores, "length", [](Store& s, const CommandCall&) -> Result<Json> { return Json(s.length()); }));
  t.push_back(on_store(stores, "clear", [](Store& s, const CommandCall&) -> Result<Json> {
    s.clear();
    return Json(nullptr);
  }));
  t.push_back(on_store(stores, "reset", [](Store& s, const CommandCall&) -> Result<Json> {
    s.reset();
    return Json(nullptr);
  }));
  t.push_back(on_store(stores, "reload", [](Store& s, const CommandCall&) -> Result<Json> { return null_or(s.reload()); }));
  t.push_back(on_store(stores, "save", [](Store& s, const CommandCall&) -> Result<Json> { return null_or(s.save()); }));
  return t;
}

}  // namespace brenzo::plugins::store
