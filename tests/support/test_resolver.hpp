#pragma once
// A resolver that keeps the answer so a test can wait for it and read it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/call.hpp"

namespace brenzo::testing {

class CapturingResolver : public bridge::Resolver {
 public:
  void resolve(const bridge::Json& value) override { set(true, value.dump()); }
  void reject(const std::string& text) override { set(false, text); }
  void resolve_json_text(const std::string& text) override { set(true, text); }

  // Waits (bounded) for the answer; nullopt when none came.
  std::optional<std::pair<bool, std::string>> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return answered_; })) return std::nullopt;
    return std::make_pair(ok_, text_);
  }
  int answers() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  // The thread that gave the first answer.
  std::thread::id answered_on() {
    std::lock_guard<std::mutex> l(mu_);
    return thread_;
  }

 private:
  void set(bool ok, std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    if (answered_) return;
    answered_ = true;
    thread_ = std::this_thread::get_id();
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  bool ok_ = false;
  std::string text_;
  std::thread::id thread_;
  int count_ = 0;
};

}  // namespace brenzo::testing
