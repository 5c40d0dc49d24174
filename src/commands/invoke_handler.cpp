#include "commands/invoke_handler.hpp"

#include <map>

#include "commands/groups.hpp"
#include "bridge/answer.hpp"

namespace brenzo::commands {
namespace {

const std::map<std::string, CommandDef, std::less<>>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, CommandDef, std::less<>>();
    for (auto& def : all_commands()) m->emplace(def.name, def);
    return m;
  }();
  return *t;
}

}  // namespace

bool invoke_handler(CommandCall call) {
  auto it = table().find(call.cmd);
  if (it == table().end()) return false;
  bridge::run(it->second, std::move(call));
  return true;
}

}  // namespace brenzo::commands
