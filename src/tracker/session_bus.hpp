#pragma once
// The session bus as the KWin query reaches it. Internal to the tracker.
#include <chrono>

#include "platform/dbus_ptr.hpp"
#include "platform/result.hpp"

namespace brenzo::tracker {

// A new private connection to the session bus, its socket connected and the handshake not yet
// begun, or a failure by `deadline`. The bus is the one the session names:
// DBUS_SESSION_BUS_ADDRESS, else the standard socket in the runtime directory; never an
// autolaunch address, which would start a bus daemon of our own.
Result<dbus::Connection> open_session_bus(std::chrono::steady_clock::time_point deadline);

}  // namespace brenzo::tracker
