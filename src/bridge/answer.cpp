#include "bridge/answer.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "runtime/runtime.hpp"
#include "runtime/serial_queue.hpp"

namespace brenzo::bridge {

void answer_with(const CommandDef& def, CommandCall& call) {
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
  auto resolver = call.resolver;
  // The whole task (argument, work, answer) is one job: it reads the call, builds the answer's
  // text and frees both on its own thread, never on the caller's. Only the job holds the call,
  // so it cannot be left for the caller to free.
  std::function<void()> job = [&def, shared = std::make_shared<CommandCall>(std::move(call))] {
    answer_with(def, *shared);
  };
  try {
    if (def.queue) def.queue->post(std::move(job));
    else runtime::spawn_blocking_detached(std::move(job));
  } catch (...) {
    resolver->reject(runtime::panic_description(std::current_exception()));
  }
}

}  // namespace brenzo::bridge
