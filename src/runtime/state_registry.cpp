/*
 * Gives the process one StateRegistry, built on the first call to states().
 */
#include "runtime/state_registry.hpp"

namespace brenzo::runtime {

StateRegistry& states() {
  static StateRegistry registry;
  return registry;
}

}  // namespace brenzo::runtime
