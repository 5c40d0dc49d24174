#pragma once
// One observed stretch of activity. The native side never interprets a field:
// it keeps the record and gives it back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

#include "platform/result.hpp"

namespace brenzo::state {

using Json = brenzo::Json;

struct ActivityEvent {
  std::string event_type;
  std::string app_name;
  std::string window_title;
  std::optional<std::string> url;
  std::optional<uint32_t> duration_seconds;
  std::string timestamp;
  std::optional<Json> metadata;  // null and absent both mean none

  bool operator==(const ActivityEvent&) const = default;
};

// Reads either JSON form (object by key, or an array of exactly seven fields in order).
// The error is the reader's reason text, without the command's frame.
Result<ActivityEvent> activity_event_from_json(const Json& value);

// Always an object with all seven keys in field order; absent optional fields as null.
Json activity_event_to_json(const ActivityEvent& event);

// The same records as one JSON array text, written directly: a full queue (20000 records)
// goes out without building a JSON tree first.
std::string activity_events_to_json_text(const std::vector<ActivityEvent>& events);

}  // namespace brenzo::state
