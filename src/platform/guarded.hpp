#pragma once
// A value behind a mutex that remembers when a thread failed while holding it.
// Commands decide per lock whether a poisoned value is still used or refused.
#include <exception>
#include <mutex>
#include <utility>

namespace brenzo {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(g), lock_(g.mutex_), uncaught_(std::uncaught_exceptions()) {}
    ~Lock() {
      // An exception that unwinds through a held lock leaves the value half-changed.
      if (std::uncaught_exceptions() > uncaught_) g_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    T& operator*() { return g_.value_; }
    T* operator->() { return &g_.value_; }
    bool poisoned() const { return g_.poisoned_; }

   private:
    Guarded& g_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Lock lock() { return Lock(*this); }
  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }
  // For tests and recovery paths: poison the value as if a holder had failed.
  void poison() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace brenzo
