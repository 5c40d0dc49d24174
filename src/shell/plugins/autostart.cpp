#include "shell/plugins/autostart.hpp"

#include <glib.h>

#include <fstream>
#include <system_error>

#include "platform/glib_ptr.hpp"
#include "shell/self_executable.hpp"

namespace brenzo::plugins::autostart {
namespace fs = std::filesystem;
namespace {

// One argument in the desktop entry's Exec syntax: inside double quotes the characters ", `, $ and
// backslash take a backslash; then the value itself escapes every backslash once more, and a
// literal % is written %%.
std::string quote_arg(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// A file name that stays one name whatever the application is called.
std::string file_name(const std::string& app_name) {
  std::string out;
  for (char c : app_name) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.empty() || out == "." || out == "..") out = "agent";
  return out + ".desktop";
}

// A text value of the entry: a backslash is written doubled, and a line break or tab as its
// escape, so nothing in the value can start a new key.
std::string entry_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Every other character of a path or argument can be quoted in Exec (quote_arg). Control
// characters cannot: the format allows none in a value, and a line break would end the line
// and change the path that starts. Readers of the entry refuse text that is not UTF-8.
Result<void> check_exec_part(const std::string& text, const std::string& what) {
  const std::string cannot = " cannot be written into an autostart entry";
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail(what + " is not valid UTF-8 and" + cannot);
  }
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r') return fail(what + " contains a line break and" + cannot);
    if (c < 0x20 || c == 0x7f) return fail(what + " contains a control character and" + cannot);
  }
  return {};
}

}  // namespace

Launcher launcher_for_this_process(const std::string& app_name, std::vector<std::string> args) {
  Launcher l;
  l.app_name = app_name;
  l.args = std::move(args);
  l.executable = shell::this_executable();
  l.autostart_dir = fs::path(g_get_user_config_dir()) / "autostart";
  return l;
}

fs::path entry_path(const Launcher& l) { return l.autostart_dir / file_name(l.app_name); }

std::string exec_line(const Launcher& l) {
  std::string line = quote_arg(l.executable.string());
  for (const auto& a : l.args) line += " " + quote_arg(a);
  return line;
}

Result<void> enable(const Launcher& l) {
  if (l.executable.empty()) return fail("the agent's executable could not be found");
  if (auto ok = check_exec_part(l.executable.string(), "the path of the agent's executable"); !ok) return ok;
  for (const auto& a : l.args) {
    if (auto ok = check_exec_part(a, "a launch argument"); !ok) return ok;
  }
  std::error_code ec;
  fs::create_directories(l.autostart_dir, ec);
  if (ec) return fail("cannot create " + l.autostart_dir.string() + ": " + ec.message());
  const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_value(l.app_name) +
                           "\nComment=" + entry_value(l.app_name) + " at login\nExec=" + exec_line(l) +
                           "\nStartupNotify=false\nTerminal=false\n";
  GError* raw = nullptr;
  if (!g_file_set_contents(entry_path(l).c_str(), text.data(), static_cast<gssize>(text.size()), &raw)) {
    GErrorPtr err(raw);
    return fail(std::string("cannot write the autostart entry: ") + (err ? err->message : "unknown error"));
  }
  return {};
}

Result<void> disable(const Launcher& l) {
  std::error_code ec;
  fs::remove(entry_path(l), ec);
  if (ec) return fail("cannot remove the autostart entry: " + ec.message());
  return {};
}

Result<bool> is_enabled(const Launcher& l) {
  std::error_code ec;
  bool exists = fs::exists(entry_path(l), ec);
  if (ec) return fail("cannot read the autostart entry: " + ec.message());
  return exists;
}

bridge::CommandTable autostart_plugin_commands(Launcher l) {
  using bridge::CommandCall;
  using bridge::CommandDef;
  using bridge::Json;
  auto to_null = [](Result<void> r) -> Result<Json> {
    if (!r) return fail(r.error());
    return Json(nullptr);
  };
  return {
      CommandDef{"plugin:autostart|enable", bridge::RunsOn::Call,
                 [l, to_null](const CommandCall&) { return to_null(enable(l)); }},
      CommandDef{"plugin:autostart|disable", bridge::RunsOn::Call,
                 [l, to_null](const CommandCall&) { return to_null(disable(l)); }},
      CommandDef{"plugin:autostart|is_enabled", bridge::RunsOn::Call,
                 [l](const CommandCall&) -> Result<Json> {
                   auto on = is_enabled(l);
                   if (!on) return fail(on.error());
                   return Json(*on);
                 }},
  };
}

}  // namespace brenzo::plugins::autostart
