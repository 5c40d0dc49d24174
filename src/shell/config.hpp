#pragma once
// The application configuration fixed at build time: identity, the window, the
// security policy, plugin settings and the window's command capability.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

#include "platform/result.hpp"
#include "shell/assets.hpp"

namespace brenzo::shell {

using Json = brenzo::Json;

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
};

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

struct Capability {
  std::vector<std::string> windows;
  bool local = true;
  std::set<std::string, std::less<>> permissions;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::string dev_url;
  std::vector<WindowSettings> windows;
  std::vector<std::pair<std::string, std::string>> csp;  // directive, sources; in order
  Json plugins = Json::object();
  Capability capability;
  const AssetTable* assets = nullptr;
  const unsigned char* default_icon = nullptr;  // 32x32 RGBA
};

// Builds the context from the configuration compiled into the program.
Result<AppContext> build_generated_context(const AssetTable& assets);
// The same from given texts (for tests of malformed configurations).
Result<AppContext> build_context_from(const std::string& app_json, const std::string& capability_json,
                                      const AssetTable& assets);

// The policy of an HTML page: script-src extended by the table's script hashes.
std::string content_security_policy(const AppContext& ctx);

// Whether a call of a "plugin:…" command may run, or the refusal text.
// Other names are the program's own commands and pass.
Result<void> check_capability(const AppContext& ctx, std::string_view cmd, std::string_view window_label,
                              bool own_content);

}  // namespace brenzo::shell
