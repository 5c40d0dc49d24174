/*
 * Runs libdbus's default thread set-up, once, before any thread starts.
 */
#include "app/process_setup.hpp"

#include <dbus/dbus.h>

namespace brenzo::app {

void prepare_process_libraries() { dbus_threads_init_default(); }

}  // namespace brenzo::app
