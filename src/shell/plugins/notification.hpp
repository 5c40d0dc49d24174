#pragma once
// Desktop notifications over the freedesktop notification service (libnotify).
#include <optional>
#include <string>

#include "bridge/call.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::notification {

struct Notification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
};

// Names the sender of every notification; call once before the first show.
void init(const std::string& app_name);

// Sends one notification and waits for the service's answer (blocking: D-Bus).
Result<void> show(const Notification& n);

// Sends it from the blocking pool; nobody waits and the outcome is dropped.
void show_in_background(Notification n);

// "plugin:notification|…": notify/show, and the permission queries (a desktop grants
// notifications without asking, so the answers are always "granted").
bridge::CommandTable notification_plugin_commands();

}  // namespace brenzo::plugins::notification
