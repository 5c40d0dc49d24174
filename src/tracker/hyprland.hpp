#pragma once
// Hyprland's command socket. Internal to the tracker (and its tests).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brenzo::tracker {

// The fields of Hyprland's focused-client record that we read.
struct HyprlandClient {
  std::string class_name;  // "class"
  std::string title;
  int32_t pid = 0;
};

// $XDG_RUNTIME_DIR (or /run/user/$UID)/hypr/$HYPRLAND_INSTANCE_SIGNATURE/.socket.sock,
// or none when the signature is unset or not UTF-8, or its directory does not exist.
std::optional<std::string> hyprland_socket_path();

// The reply to "j/activewindow": the client, none for "{}", or a failure.
Result<std::optional<HyprlandClient>> parse_hyprland_active_window(std::string_view reply);

// Sends "j/activewindow" on the socket and reads the reply until the compositor closes it.
Result<std::string> hyprland_request(const std::string& socket_path, std::string_view request);

}  // namespace brenzo::tracker
