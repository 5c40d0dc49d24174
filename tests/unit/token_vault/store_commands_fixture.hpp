#pragma once
// A store collection in a private directory with its bridge commands, called as the page does:
// through the bridge's runner, which puts them in the collection's queue of calls.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../../support/test_resolver.hpp"
#include "../../support/vault_test_util.hpp"
#include "bridge/answer.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {

class StoreCommands : public ::testing::Test {
 protected:
  // Queued calls refer to the command table, which goes before the collection does.
  ~StoreCommands() override {
    EXPECT_TRUE(stores_.calls()->wait_idle(std::chrono::seconds(60))) << "a store call never finished";
  }
  // Hands the call over and returns at once; the answer comes to the resolver.
  std::shared_ptr<testing::CapturingResolver> start(const std::string& cmd, Json args) {
    auto resolver = std::make_shared<testing::CapturingResolver>();
    bridge::CommandCall c;
    c.cmd = "plugin:store|" + cmd;
    c.args = std::move(args);
    c.resolver = resolver;
    for (auto& def : table_) {
      if (def.name == c.cmd) {
        bridge::run(def, std::move(c));
        return resolver;
      }
    }
    resolver->reject("no such command " + cmd);
    return resolver;
  }
  // The answer as the page reads it.
  static Result<Json> answer(testing::CapturingResolver& resolver) {
    auto a = resolver.wait();
    if (!a) return fail("no answer within 20 s");
    if (!a->first) return fail(a->second);
    return Json::parse(a->second);
  }
  Result<Json> call(const std::string& cmd, Json args) { return answer(*start(cmd, std::move(args))); }
  uint32_t load(const std::string& path) {
    auto r = call("load", {{"path", path}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->get<uint32_t>() : 0;
  }

  brenzo::testing::TempDir tmp_;
  StoreCollection stores_{tmp_.path()};
  bridge::CommandTable table_ = store_plugin_commands(stores_);
};

}  // namespace brenzo::plugins::store
