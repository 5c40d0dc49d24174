/*
 * Turns the generated JSON configuration and capability texts into an AppContext, builds the
 * page's content security policy from it, and decides whether a plugin command may run.
 * build_generated_context feeds the compiled-in texts to build_context_from; the context it
 * answers then drives content_security_policy and check_capability.
 */
#include "shell/config.hpp"

#include "shell/generated_config.hpp"

namespace brenzo::shell {
namespace {

// Each field keeps the WindowSettings default when its key is absent, so an empty object yields
// default settings.
WindowSettings read_window(const Json& w) {
  WindowSettings s;
  s.label = w.value("label", s.label);
  s.url = w.value("url", s.url);
  s.title = w.value("title", s.title);
  s.width = w.value("width", s.width);
  s.height = w.value("height", s.height);
  s.min_width = w.value("minWidth", s.min_width);
  s.min_height = w.value("minHeight", s.min_height);
  s.center = w.value("center", s.center);
  s.resizable = w.value("resizable", s.resizable);
  s.maximizable = w.value("maximizable", s.maximizable);
  s.minimizable = w.value("minimizable", s.minimizable);
  s.closable = w.value("closable", s.closable);
  s.decorations = w.value("decorations", s.decorations);
  s.visible = w.value("visible", s.visible);
  s.focus = w.value("focus", s.focus);
  return s;
}

}  // namespace

Result<AppContext> build_context_from(const std::string& app_json, const std::string& capability_json,
                                      const AssetTable& assets) {
  // Malformed JSON or a missing required key throws, and the catch below turns that into one
  // failure with the exception's text.
  try {
    const Json app = Json::parse(app_json);
    const Json cap = Json::parse(capability_json);
    AppContext ctx;
    ctx.product_name = app.at("productName").get<std::string>();
    ctx.version = app.at("version").get<std::string>();
    ctx.identifier = app.at("identifier").get<std::string>();
    const Json& pkg = app.at("package");
    ctx.package = {ctx.product_name, ctx.version, pkg.at("authors").get<std::string>(),
                   pkg.at("description").get<std::string>(), pkg.at("name").get<std::string>()};
    // devUrl is optional and defaults to an empty string, but "build" itself must exist.
    ctx.dev_url = app.at("build").value("devUrl", "");
    for (const auto& w : app.at("app").at("windows")) ctx.windows.push_back(read_window(w));
    // Directives keep the order in which the parsed object yields them; each value must be a
    // string.
    for (const auto& [k, v] : app.at("app").at("security").at("csp").items()) ctx.csp.emplace_back(k, v.get<std::string>());
    ctx.plugins = app.at("plugins");
    ctx.capability.windows = cap.at("windows").get<std::vector<std::string>>();
    // A capability without "local" counts as local, so calls from other content are refused.
    ctx.capability.local = cap.value("local", true);
    for (const auto& p : cap.at("permissions")) ctx.capability.permissions.insert(p.get<std::string>());
    ctx.assets = &assets;
    ctx.default_icon = default_icon_rgba();
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("invalid application configuration: ") + e.what());
  }
}

Result<AppContext> build_generated_context(const AssetTable& assets) {
  return build_context_from(kAppConfigJson, kCapabilityJson, assets);
}

std::string content_security_policy(const AppContext& ctx) {
  std::string out;
  for (const auto& [directive, sources] : ctx.csp) {
    if (!out.empty()) out += "; ";
    out += directive + " " + sources;
    // The asset table's script hashes are appended to script-src only: with csp {"default-src":
    // "'self'", "script-src": "'self'"} and one hash H the answer is "default-src 'self';
    // script-src 'self' H".
    if (directive == "script-src" && ctx.assets) {
      for (const auto& h : ctx.assets->script_hashes) out += " " + h;
    }
  }
  return out;
}

Result<void> check_capability(const AppContext& ctx, std::string_view cmd, std::string_view window_label,
                              bool own_content) {
  // Only names starting with "plugin:" are checked here; every other command passes at once.
  if (cmd.substr(0, 7) != "plugin:") return {};
  bool window_granted = false;
  for (const auto& w : ctx.capability.windows) window_granted = window_granted || w == window_label;
  // Content outside our own page is granted only when the capability is not marked local.
  const bool content_granted = own_content || !ctx.capability.local;
  // All three must hold: "plugin:window|title" from "main" on our own page passes only if "main"
  // is listed among the windows and that exact full name is among the permissions.
  if (window_granted && content_granted && ctx.capability.permissions.count(cmd)) return {};
  return fail("Command " + std::string(cmd) + " not allowed by ACL");
}

}  // namespace brenzo::shell
