#include "state/activity_event.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/json_read.hpp"

namespace brenzo::state {
namespace {


constexpr std::array<const char*, 7> kFields = {"event_type",       "app_name",  "window_title", "url",
                                                "duration_seconds", "timestamp", "metadata"};

// Converts one field's value into the record. Index is the field's position in kFields.
Result<void> convert_field(size_t index, const Json& v, ActivityEvent& out) {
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
    if (pos == kFields.end()) continue;
    auto index = static_cast<size_t>(pos - kFields.begin());
    auto r = convert_field(index, *value, ev);
    if (!r) return fail(r.error());
    seen[index] = true;
  }
  for (size_t required : {0u, 1u, 2u, 5u}) {
    if (!seen[required]) return fail(std::string("missing field `") + kFields[required] + "`");
  }
  return ev;
}

Result<ActivityEvent> from_array(const Json& arr) {
  ActivityEvent ev;
  // Elements are converted in order; a short array fails at the first missing element.
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (i >= arr.size()) {
      return fail("invalid length " + std::to_string(arr.size()) + ", expected struct ActivityEvent with 7 elements");
    }
    auto r = convert_field(i, arr[i], ev);
    if (!r) return fail(r.error());
  }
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

}  // namespace brenzo::state
