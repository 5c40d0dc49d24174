/*
 * Shows desktop notifications through libnotify for the page's plugin:notification commands.
 * read_notification takes the title and the optional body and icon from a call, and show starts
 * libnotify on first use under the name init last stored, then sends one notification while
 * holding g_mu. The notify and show commands run show on a blocking worker and pass any failure
 * back to the page, while the permission commands answer with a fixed grant.
 */
#include "shell/plugins/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "bridge/args.hpp"
#include "platform/glib_ptr.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::plugins::notification {
namespace {

using bridge::CommandCall;
using bridge::CommandDef;
using bridge::Json;
using bridge::RunsOn;

// libnotify keeps one proxy to the service; one sender at a time keeps it consistent.
std::mutex g_mu;
std::string g_app_name = "Brenzotrak Agent";

// The page sends {options: {title, body?, icon?}}; a bare {title, …} is taken too.
Result<Notification> read_notification(const CommandCall& call) {
  const Json* src = &call.args;
  // An object with an options key uses that key's value, whatever else the object holds; any other
  // argument is read as the notification itself.
  if (call.args.is_object() && call.args.contains("options")) src = &call.args["options"];
  if (!src->is_object() || !src->contains("title") || !(*src)["title"].is_string()) {
    return fail(bridge::invalid_args("options", call.cmd, "a notification needs a text `title`"));
  }
  Notification n;
  n.title = (*src)["title"].get<std::string>();
  // A body or icon that is not a string is dropped without an error, unlike a title that is
  // missing or not text.
  if (src->contains("body") && (*src)["body"].is_string()) n.body = (*src)["body"].get<std::string>();
  if (src->contains("icon") && (*src)["icon"].is_string()) n.icon = (*src)["icon"].get<std::string>();
  return n;
}

}  // namespace

// This takes effect only before the first show: once libnotify is started, show never calls
// notify_init again.
void init(const std::string& app_name) {
  std::lock_guard<std::mutex> l(g_mu);
  g_app_name = app_name;
}

Result<void> show(const Notification& n) {
  std::lock_guard<std::mutex> l(g_mu);
  if (!notify_is_initted() && !notify_init(g_app_name.c_str())) return fail("notifications are not available");
  auto note = GObjectPtr<NotifyNotification>::adopt(notify_notification_new(
      n.title.c_str(), n.body ? n.body->c_str() : nullptr, n.icon ? n.icon->c_str() : nullptr));
  GError* raw = nullptr;
  if (!notify_notification_show(note.get(), &raw)) {
    GErrorPtr err(raw);
    return fail(std::string("the notification could not be shown: ") + (err ? err->message : "unknown error"));
  }
  return {};
}

void show_in_background(Notification n) {
  try {
    runtime::spawn_blocking_detached([n = std::move(n)] { (void)show(n); });
  } catch (...) {
    // No thread to send it from: the notification is lost, as any other failure of it would be.
  }
}

bridge::CommandTable notification_plugin_commands() {
  auto notify = [](const CommandCall& call) -> Result<Json> {
    auto n = read_notification(call);
    if (!n) return fail(n.error());
    auto sent = runtime::run_blocking([n = *n] { return show(n); });
    // The outer result fails when the blocking worker could not run the call, and the inner one
    // when show itself failed.
    if (!sent) return fail(sent.error());
    if (!*sent) return fail(sent->error());
    return Json(nullptr);
  };
  auto granted = [](Json answer) {
    return [answer](const CommandCall&) -> Result<Json> { return answer; };
  };
  return {
      CommandDef{"plugin:notification|notify", RunsOn::Task, notify},
      CommandDef{"plugin:notification|show", RunsOn::Task, notify},
      CommandDef{"plugin:notification|is_permission_granted", RunsOn::Call, granted(Json(true))},
      CommandDef{"plugin:notification|request_permission", RunsOn::Call, granted(Json("granted"))},
      CommandDef{"plugin:notification|permission_state", RunsOn::Call, granted(Json("granted"))},
      CommandDef{"plugin:notification|check_permissions", RunsOn::Call, granted(Json("granted"))},
  };
}

}  // namespace brenzo::plugins::notification
