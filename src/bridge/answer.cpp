#include "bridge/answer.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "runtime/runtime.hpp"

namespace brenzo::bridge {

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

void run(const CommandDef& def, CommandCall call) {
  if (def.runs == RunsOn::Call) {
    answer_with(def, call);
    return;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  try {
    // The whole task (argument, blocking work, answer) is one job on a thread of its own: it
    // waits on nothing, holds nothing another call needs, and answers from there.
    runtime::spawn_blocking_detached([&def, shared] { answer_with(def, *shared); });
  } catch (...) {
    shared->resolver->reject(runtime::panic_description(std::current_exception()));
  }
}

}  // namespace brenzo::bridge
