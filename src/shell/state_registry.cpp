/*
 * Hands out the one StateRegistry of the process, built on first use.
 */
#include "shell/state_registry.hpp"

namespace brenzo::shell {

StateRegistry& states() {
  static StateRegistry registry;
  return registry;
}

}  // namespace brenzo::shell
