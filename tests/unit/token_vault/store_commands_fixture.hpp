#pragma once
// A store collection in a private directory with its bridge commands, called as the page does.
#include <gtest/gtest.h>

#include "../../support/vault_test_util.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {

class StoreCommands : public ::testing::Test {
 protected:
  Result<Json> call(const std::string& cmd, Json args) {
    for (auto& def : table_) {
      if (def.name == "plugin:store|" + cmd) {
        bridge::CommandCall c;
        c.cmd = def.name;
        c.args = std::move(args);
        return def.handler(c);
      }
    }
    return fail("no such command " + cmd);
  }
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
