#pragma once
// The JSON reader's conversions and its wording for a value it did not expect,
// shared by the bridge's argument readers and the record readers.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brenzo {

// e.g. "string \"true\"", "null", "floating point `2.5`", "integer `-1`".
inline std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

inline std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

inline std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}

inline Result<bool> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

inline Result<std::string> json_to_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type(v, "a string"));
}

// Only an integer written without decimal point or exponent, 0 to 4294967295.
inline Result<uint32_t> json_to_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return fail(invalid_value(v, "u32"));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    // Values built in C++ may hold a non-negative number as a signed integer.
    auto n = v.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return fail(invalid_value(v, "u32"));
    return static_cast<uint32_t>(n);
  }
  return fail(invalid_type(v, "u32"));
}

}  // namespace brenzo
