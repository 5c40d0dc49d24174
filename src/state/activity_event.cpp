/*
 * Converts activity events between JSON values and the ActivityEvent record, and writes lists of
 * them as compact JSON text. Reading accepts either an object keyed by field name or a
 * seven-element array in field order. Both forms go through convert_field, indexed by position in
 * kFields, so they apply the same rule to each field. Writing is done either by the JSON library
 * one event at a time or as hand-built text, where strings are escaped here after a UTF-8 check.
 */
#include "state/activity_event.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/json_read.hpp"

namespace brenzo::state {
namespace {


// This order is the array form's element order and the index convert_field switches on; positions
// 0, 1, 2 and 5 are the ones from_object requires.
constexpr std::array<const char*, 7> kFields = {"event_type",       "app_name",  "window_title", "url",
                                                "duration_seconds", "timestamp", "metadata"};

// Converts one field's value into the record. Index is the field's position in kFields.
Result<void> convert_field(size_t index, const Json& v, ActivityEvent& out) {
  // Shared by the text fields: a non-string value fails with json_to_string's error and leaves dst
  // as it was.
  auto text_into = [&](std::string& dst) -> Result<void> {
    auto s = json_to_string(v);
    if (!s) return fail(s.error());
    dst = std::move(*s);
    return {};
  };
  switch (index) {
    case 0: return text_into(out.event_type);
    case 1: return text_into(out.app_name);
    case 2: return text_into(out.window_title);
    // A null clears the optional url; any other value must convert as a string and is stored only
    // when it does.
    case 3:
      if (v.is_null()) {
        out.url.reset();
        return {};
      } else {
        std::string s;
        auto r = text_into(s);
        if (r) out.url = std::move(s);
        return r;
      }
    // Same rule for the duration, except that the value must convert as an unsigned 32-bit number.
    case 4:
      if (v.is_null()) {
        out.duration_seconds.reset();
        return {};
      } else {
        auto n = json_to_u32(v);
        if (!n) return fail(n.error());
        out.duration_seconds = *n;
        return {};
      }
    case 5: return text_into(out.timestamp);
    // Metadata keeps any JSON value as it is; only null clears it.
    case 6:
      if (v.is_null()) out.metadata.reset();
      else out.metadata = v;
      return {};
    default: return {};
  }
}

Result<ActivityEvent> from_object(const Json& obj) {
  // Members are examined in ascending byte order of their keys, so the first
  // failure reported is the same whatever order the sender used.
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ActivityEvent ev;
  std::array<bool, 7> seen{};
  for (const auto& [key, value] : members) {
    auto pos = std::find_if(kFields.begin(), kFields.end(), [&](const char* f) { return key == f; });
    // Keys that are not in kFields are skipped rather than rejected.
    if (pos == kFields.end()) continue;
    auto index = static_cast<size_t>(pos - kFields.begin());
    auto r = convert_field(index, *value, ev);
    if (!r) return fail(r.error());
    // A field is marked only after it converts, because a failed conversion has already returned.
    seen[index] = true;
  }
  // The url, duration_seconds and metadata fields may be absent and then stay empty. The other
  // fields are checked in field order, so when event_type and timestamp are both absent, the error
  // names event_type.
  for (size_t required : {0u, 1u, 2u, 5u}) {
    if (!seen[required]) return fail(std::string("missing field `") + kFields[required] + "`");
  }
  return ev;
}

Result<ActivityEvent> from_array(const Json& arr) {
  ActivityEvent ev;
  // Elements are converted in order; a short array fails at the first missing element.
  for (size_t i = 0; i < kFields.size(); ++i) {
    // For example, a five-element array converts elements 0 to 4 and then fails at index 5 with
    // "invalid length 5".
    if (i >= arr.size()) {
      return fail("invalid length " + std::to_string(arr.size()) + ", expected struct ActivityEvent with 7 elements");
    }
    auto r = convert_field(i, arr[i], ev);
    if (!r) return fail(r.error());
  }
  // An over-long array is reported only after all seven elements convert, so a bad element is
  // reported first.
  if (arr.size() > kFields.size()) {
    return fail("invalid length " + std::to_string(arr.size()) + ", expected fewer elements in array");
  }
  return ev;
}

}  // namespace

Result<ActivityEvent> activity_event_from_json(const Json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(invalid_type(value, "struct ActivityEvent"));
}

// All seven keys are always written, with null for an empty optional, which from_object reads back
// as the empty optional.
Json activity_event_to_json(const ActivityEvent& e) {
  Json j = Json::object();
  j["event_type"] = e.event_type;
  j["app_name"] = e.app_name;
  j["window_title"] = e.window_title;
  j["url"] = e.url ? Json(*e.url) : Json(nullptr);
  j["duration_seconds"] = e.duration_seconds ? Json(*e.duration_seconds) : Json(nullptr);
  j["timestamp"] = e.timestamp;
  j["metadata"] = e.metadata ? *e.metadata : Json(nullptr);
  return j;
}

namespace {

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets the length: 0xC2 to 0xDF gives two bytes, 0xE0 to 0xEF three, and 0xF0 to
    // 0xF4 four. Continuation bytes and the overlong leads 0xC0 and 0xC1 get 0 and fail.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > n) return false;
    // Index i + 1 exists because len is at least 2 and i + len is no more than n.
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A JSON string literal written as the JSON library writes it; bytes that are not UTF-8
// become U+FFFD like every other answer's.
void append_string(std::string& out, const std::string& s) {
  // Only invalid text goes through the library. Valid text is escaped below byte by byte, and
  // multibyte sequences are copied unchanged.
  if (!valid_utf8(s)) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Builds the array text directly, with keys in the same order as activity_event_to_json, reserving
// about 256 bytes per event. An empty list gives "[]".
std::string activity_events_to_json_text(const std::vector<ActivityEvent>& events) {
  std::string out;
  out.reserve(events.size() * 256 + 2);
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    const ActivityEvent& e = events[i];
    if (i) out += ',';
    out += "{\"event_type\":";
    append_string(out, e.event_type);
    out += ",\"app_name\":";
    append_string(out, e.app_name);
    out += ",\"window_title\":";
    append_string(out, e.window_title);
    out += ",\"url\":";
    if (e.url) append_string(out, *e.url);
    else out += "null";
    out += ",\"duration_seconds\":";
    out += e.duration_seconds ? std::to_string(*e.duration_seconds) : "null";
    out += ",\"timestamp\":";
    append_string(out, e.timestamp);
    out += ",\"metadata\":";
    // Metadata is dumped compactly by the library, with invalid UTF-8 replaced as it is in
    // strings.
    out += e.metadata ? e.metadata->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace brenzo::state
