/*
 * Checks the context built from the generated configuration and the embedded assets. It covers
 * identity, window geometry, the plugin settings as serialised text, the content security policy
 * with the script hashes inserted, the exact set of granted commands, the access decision for a
 * command from a given window and content, and the error text for a malformed configuration. Every
 * test except the last reads one shared context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/config.hpp"
#include "shell/generated_config.hpp"

namespace sh = brenzo::shell;

namespace {

// Built once on first use and then shared. The build result is dereferenced directly, so a context
// that fails to build fails every test here.
const sh::AppContext& ctx() {
  static sh::AppContext c = *sh::build_generated_context(sh::embedded_assets());
  return c;
}

TEST(Config, IdentityWindowAndPlugins) {
  EXPECT_EQ(ctx().product_name, "Brenzotrak Agent");
  EXPECT_EQ(ctx().version, "0.3.0");
  EXPECT_EQ(ctx().identifier, "com.brenzo.desktop-agent");
  EXPECT_EQ(ctx().package.description, "Brenzotrak Desktop Agent for workforce tracking");
  EXPECT_EQ(ctx().package.package_name, "brenzo-desktop-agent");
  ASSERT_EQ(ctx().windows.size(), 1u);
  const auto& w = ctx().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Brenzotrak Agent");
  // Compared as one tuple so that a failure prints all five values together.
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height, w.center), std::make_tuple(380, 640, 360, 560, true));
  // Exact text comparison, so a change to any value, key or nesting level fails, even an empty
  // updater endpoint list or key.
  EXPECT_EQ(ctx().plugins.dump(),
            R"({"autostart":null,"notification":null,"shell":{"open":true},"store":null,"updater":{"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}}})");
}

TEST(Config, PolicyTextWithScriptHashes) {
  std::string hashes;
  // Each hash is added with a leading space right after 'self' in script-src, e.g. two hashes give
  // "script-src 'self' 'sha256-…' 'sha256-…'".
  for (const auto& h : sh::embedded_assets().script_hashes) hashes += " " + h;
  EXPECT_EQ(sh::content_security_policy(ctx()),
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                "connect-src 'self' https: http:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

// The granted commands by group, as the window's capability lists them: every name counts,
// so a swapped, misspelt or extra name fails here even when the counts still match.
TEST(Capability, ExactlyThe138GrantedCommands) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups{
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
               "version", "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "remove_listener",
                        "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "values"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                  "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                  "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title", "unminimize"}},
  };
  // Ordered sets, because set_difference needs sorted input. The granted permissions must likewise
  // iterate in sorted order for the comparison to hold.
  std::set<std::string, std::less<>> expected;
  for (const auto& [group, names] : groups) {
    // insert reports false for a name already present, so a name listed twice within a group
    // fails.
    for (const auto& name : names) EXPECT_TRUE(expected.insert("plugin:" + group + "|" + name).second) << name;
  }
  // The group sizes add up to 138: for example, window has 35, menu 22, notification 17 and store
  // 14.
  ASSERT_EQ(expected.size(), 138u);
  const auto& granted = ctx().capability.permissions;
  std::vector<std::string> missing, extra;
  // missing holds the names that are expected but not granted, and extra holds those granted but
  // not expected. Both are empty only when the two sets are equal.
  std::set_difference(expected.begin(), expected.end(), granted.begin(), granted.end(), std::back_inserter(missing));
  std::set_difference(granted.begin(), granted.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{}) << "listed but not granted";
  EXPECT_EQ(extra, std::vector<std::string>{}) << "granted but not listed";
}

struct AclCase {
  const char* cmd;
  const char* window;
  bool own_content;
  const char* error;  // empty when allowed
};
class Acl : public ::testing::TestWithParam<AclCase> {};
TEST_P(Acl, Decision) {
  const auto& c = GetParam();
  auto r = sh::check_capability(ctx(), c.cmd, c.window, c.own_content);
  // When an allowed command is denied, the error text is printed with the failure.
  if (std::string(c.error).empty()) EXPECT_TRUE(r.has_value()) << r.error();
  else EXPECT_EQ(r.error(), c.error);
}
// A denial comes from a command absent from the list, a window other than "main", content that is
// not the window's own, or a plugin name in a different case, since matching is exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acl,
    ::testing::Values(AclCase{"plugin:window|hide", "main", true, ""},
                      AclCase{"plugin:window|maximize", "main", true, "Command plugin:window|maximize not allowed by ACL"},
                      AclCase{"plugin:window|hide", "other", true, "Command plugin:window|hide not allowed by ACL"},
                      AclCase{"plugin:store|load", "main", false, "Command plugin:store|load not allowed by ACL"},
                      AclCase{"plugin:Store|load", "main", true, "Command plugin:Store|load not allowed by ACL"},
                      AclCase{"plugin:shell|execute", "main", true, "Command plugin:shell|execute not allowed by ACL"},
                      // Our own commands carry no permission entries and pass.
                      AclCase{"push_activity", "main", true, ""}));

TEST(Config, MalformedConfigurationFailsWithAText) {
  // Truncated JSON with no closing brace. Only the leading phrase is checked, so the parser's own
  // detail after it may vary.
  auto r = sh::build_context_from("{\"productName\": 1", sh::kCapabilityJson, sh::embedded_assets());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("invalid application configuration"), std::string::npos);
}

}  // namespace
