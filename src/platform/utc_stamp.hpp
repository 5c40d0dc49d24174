#pragma once
// The current UTC time as a compact stamp (20261213T235000Z), for the names of files kept aside.
#include <ctime>
#include <string>

namespace brenzo::platform {

inline std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace brenzo::platform
