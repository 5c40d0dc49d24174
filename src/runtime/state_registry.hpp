#pragma once
// The shell owns the shared states for the life of the process; commands borrow them by type.
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>

namespace brenzo::runtime {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    (void)it;
    if (!inserted) throw std::logic_error("state type registered twice");
  }
  template <class T>
  T* try_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    throw std::logic_error("state not registered");
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The process's registry, filled at start-up before any other thread exists.
StateRegistry& states();

}  // namespace brenzo::runtime
