#include "commands/invoke_handler.hpp"

#include <cstdio>
#include <exception>
#include <map>

#include "commands/groups.hpp"
#include "shell/runtime.hpp"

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

void answer_with(const CommandDef& def, const CommandCall& call) {
  try {
    if (def.text_handler) {
      auto text = def.text_handler(call);
      if (text) call.resolver->resolve_json_text(*text);
      else call.resolver->reject(text.error());
      return;
    }
    auto result = def.handler(call);
    if (result) call.resolver->resolve(*result);
    else call.resolver->reject(result.error());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bridge] command %s failed: %s\n", call.cmd.c_str(), e.what());
    call.resolver->reject(std::string("command ") + call.cmd + " failed: " + e.what());
  } catch (...) {
    std::fprintf(stderr, "[bridge] command %s failed\n", call.cmd.c_str());
    call.resolver->reject(std::string("command ") + call.cmd + " failed");
  }
}

bool invoke_handler(CommandCall call) {
  auto it = table().find(call.cmd);
  if (it == table().end()) return false;
  const CommandDef& def = it->second;
  if (def.runs == RunsOn::Call) {
    answer_with(def, call);
    return true;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  try {
    runtime::spawn([&def, shared] { answer_with(def, *shared); });
  } catch (const std::exception& e) {
    shared->resolver->reject(runtime::panic_description(std::current_exception()));
  }
  return true;
}

}  // namespace brenzo::commands
