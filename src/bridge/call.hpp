#pragma once
// One call over the command bridge, as the shell hands it to a handler.
// No GTK here: the shell supplies the Resolver that carries the answer back.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brenzo::runtime {
class SerialQueue;
}

namespace brenzo::bridge {

// Members in insertion order, so records keep their field order and values handed to us
// (an event's metadata) come back exactly as given; found by hash, so wide objects stay cheap.
using Json = brenzo::Json;

// Delivers exactly one answer; later answers are ignored. Safe from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(const Json& value) = 0;
  virtual void reject(const std::string& text) = 0;
  // A success value already written as compact JSON text (a large answer built without a tree).
  virtual void resolve_json_text(const std::string& json_text) { resolve(Json::parse(json_text)); }
};

struct CommandCall {
  std::string cmd;
  Json args = Json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of JSON arguments
  std::string window_label = "main";
  std::shared_ptr<Resolver> resolver;
};

enum class RunsOn { Call, Task };

// A handler answers a success value or the failure's display text. The call is the handler's
// alone: it may move what it keeps (a value to store) out of the arguments instead of copying it.
using Handler = std::function<Result<Json>(CommandCall&)>;
// For answers written straight to JSON text.
using TextHandler = std::function<Result<std::string>(CommandCall&)>;

struct CommandDef {
  std::string name;
  RunsOn runs = RunsOn::Call;
  Handler handler;
  TextHandler text_handler{};  // used instead of handler when set
  // For a task: the queue its calls wait in, so that they run one at a time in the order in
  // which they arrived (with the other commands of that queue). None: each starts at once.
  std::shared_ptr<runtime::SerialQueue> queue{};
};

using CommandTable = std::vector<CommandDef>;

}  // namespace brenzo::bridge
