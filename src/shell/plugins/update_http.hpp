#pragma once
// HTTP GET over libcurl for the updater (internal to the updater plugin): every request has
// an overall time limit and a size limit, and its body goes wherever the caller says as it
// arrives, so a package never has to be held in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace brenzo::plugins::updater::http {

// Where a body goes. begin() starts it afresh: each answer of a redirect chain has its own.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<void> begin() = 0;
  virtual Result<void> append(const char* data, std::size_t n) = 0;
};

// A body kept as text (the release manifest).
class TextSink : public BodySink {
 public:
  Result<void> begin() override {
    text.clear();
    return {};
  }
  Result<void> append(const char* data, std::size_t n) override {
    text.append(data, n);
    return {};
  }
  std::string text;
};

struct Request {
  std::string url;
  const char* accept = "*/*";
  uint64_t max_bytes = 0;
  std::chrono::milliseconds time_limit{0};  // the whole request, from connecting to the body's last byte
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;  // bytes so far, announced total or 0
};

struct Answer {
  long status = 0;
  std::string reason;
};

// Fails for an address that check_transport refuses, a body over max_bytes, a request that
// runs past time_limit, a sink that cannot take the body, or a transfer that breaks off.
Result<Answer> get(const Request& request, BodySink& sink);

// "404 Not Found", or only the code when no reason phrase is known.
std::string status_text(const Answer& a);

}  // namespace brenzo::plugins::updater::http
