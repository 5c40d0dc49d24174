#pragma once
// Reading one named argument of a command, with the bridge's exact failure texts.
#include <cstdint>
#include <string>

#include "bridge/call.hpp"
#include "platform/json_read.hpp"

namespace brenzo::bridge {

// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// Steps 1 and 2 of argument reading: the member by key, or the reason it is missing.
Result<const Json*> arg_member(const CommandCall& call, std::string_view key);

// Whole readers: the member converted, or the full "invalid args …" text.
Result<bool> read_bool(const CommandCall& call, std::string_view key);
Result<std::string> read_string(const CommandCall& call, std::string_view key);
Result<uint32_t> read_u32(const CommandCall& call, std::string_view key);

}  // namespace brenzo::bridge
