#include <gtest/gtest.h>

#include "shell/config.hpp"
#include "shell/generated_config.hpp"

namespace sh = brenzo::shell;

namespace {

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
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height, w.center), std::make_tuple(380, 640, 360, 560, true));
  EXPECT_EQ(ctx().plugins.dump(),
            R"({"autostart":null,"notification":null,"shell":{"open":true},"store":null,"updater":{"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}}})");
}

TEST(Config, PolicyTextWithScriptHashes) {
  std::string hashes;
  for (const auto& h : sh::embedded_assets().script_hashes) hashes += " " + h;
  EXPECT_EQ(sh::content_security_policy(ctx()),
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                "connect-src 'self' https: http:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

TEST(Capability, Exactly138GrantedCommandsInFourteenGroups) {
  const auto& p = ctx().capability.permissions;
  EXPECT_EQ(p.size(), 138u);
  std::map<std::string, int> groups;
  for (const auto& name : p) {
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    groups[name.substr(7, name.find('|') - 7)]++;
  }
  const std::map<std::string, int> expected{{"app", 8},   {"autostart", 3}, {"event", 4},        {"image", 5},
                                            {"menu", 22}, {"notification", 17}, {"path", 8},    {"resources", 1},
                                            {"shell", 1}, {"store", 14},    {"tray", 12},        {"updater", 4},
                                            {"webview", 4}, {"window", 35}};
  EXPECT_EQ(groups, expected);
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
  if (std::string(c.error).empty()) EXPECT_TRUE(r.has_value()) << r.error();
  else EXPECT_EQ(r.error(), c.error);
}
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
  auto r = sh::build_context_from("{\"productName\": 1", sh::kCapabilityJson, sh::embedded_assets());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("invalid application configuration"), std::string::npos);
}

}  // namespace
