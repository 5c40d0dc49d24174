#include "bridge/args.hpp"


namespace brenzo::bridge {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return s;
}

Result<const Json*> arg_member(const CommandCall& call, std::string_view key) {
  if (call.bytes_payload) {
    return fail("command " + call.cmd + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  }
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) return &*it;
  }
  return fail("command " + call.cmd + " missing required key " + std::string(key));
}

namespace {
template <class T, class Conv>
Result<T> read_with(const CommandCall& call, std::string_view key, Conv conv) {
  auto member = arg_member(call, key);
  if (!member) return fail(invalid_args(key, call.cmd, member.error()));
  auto value = conv(**member);
  if (!value) return fail(invalid_args(key, call.cmd, value.error()));
  return *value;
}
}  // namespace

Result<bool> read_bool(const CommandCall& call, std::string_view key) { return read_with<bool>(call, key, json_to_bool); }
Result<std::string> read_string(const CommandCall& call, std::string_view key) {
  return read_with<std::string>(call, key, json_to_string);
}
Result<uint32_t> read_u32(const CommandCall& call, std::string_view key) { return read_with<uint32_t>(call, key, json_to_u32); }

}  // namespace brenzo::bridge
