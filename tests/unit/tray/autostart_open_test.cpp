// The autostart entry and the address check of the shell plugin.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "shell/plugins/autostart.hpp"
#include "shell/plugins/shell_open.hpp"

namespace as = brenzo::plugins::autostart;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

// What a desktop does with the entry's Exec: unescape the value, split it as the
// desktop entry format says (a subset of the shell's quoting), turn %% back into %.
std::vector<std::string> exec_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  std::vector<std::string> out;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
  for (gchar** a = argv; a && *a; ++a) {
    std::string s = *a;
    for (size_t p = s.find("%%"); p != std::string::npos; p = s.find("%%", p + 1)) s.replace(p, 2, "%");
    out.push_back(s);
  }
  g_strfreev(argv);
  g_free(exec);
  return out;
}

TEST(Autostart, EnableQueryDisable) {
  as::Launcher l{"Brenzotrak Agent", "/opt/brenzo/brenzotrak-agent", {}, fresh_dir("autostart")};
  EXPECT_EQ(as::is_enabled(l).value(), false);
  EXPECT_TRUE(as::disable(l)) << "disabling what is not there is no error";
  ASSERT_TRUE(as::enable(l));
  EXPECT_EQ(as::is_enabled(l).value(), true);
  EXPECT_EQ(as::entry_path(l), l.autostart_dir / "Brenzotrak Agent.desktop");
  EXPECT_EQ(exec_argv(as::entry_path(l)), std::vector<std::string>{"/opt/brenzo/brenzotrak-agent"});
  ASSERT_TRUE(as::enable(l)) << "enabling twice rewrites the entry";
  ASSERT_TRUE(as::disable(l));
  EXPECT_EQ(as::is_enabled(l).value(), false);
  fs::remove_all(l.autostart_dir);
}

// Every character that the Exec key gives a meaning to is quoted, so the path comes back whole.
TEST(Autostart, AwkwardPathsComeBackAsOneArgument) {
  const std::vector<std::string> paths = {
      "/home/a b/agent", "/tmp/it's \"quoted\"/agent", "/tmp/$HOME/`id`/agent", "/tmp/back\\slash/agent",
      "/tmp/100%/agent;rm -rf ~", "/tmp/%f %u %%/agent", "/tmp/a\\sb\\nc\\\\/agent", "/tmp/<>|&;*?#()=~!/agent",
      "/tmp/Übung ünd 日本/agent", "/tmp/trailing\\",
  };
  for (const auto& p : paths) {
    as::Launcher l{"Brenzotrak Agent", p, {"--flag", "two words"}, fresh_dir("autostart-q")};
    ASSERT_TRUE(as::enable(l));
    EXPECT_EQ(exec_argv(as::entry_path(l)), (std::vector<std::string>{p, "--flag", "two words"})) << p;
    fs::remove_all(l.autostart_dir);
  }
}

// What the entry cannot carry is refused, and an entry already there stays as it was.
TEST(Autostart, APathTheEntryCannotCarryIsRefused) {
  const std::string cannot = " cannot be written into an autostart entry";
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"/tmp/line\nbreak/agent", {}, "the path of the agent's executable contains a line break and" + cannot},
      {"/tmp/line\r\nExec=/bin/false", {}, "the path of the agent's executable contains a line break and" + cannot},
      {"/tmp/tab\there/agent", {}, "the path of the agent's executable contains a control character and" + cannot},
      {"/tmp/bell\a/agent", {}, "the path of the agent's executable contains a control character and" + cannot},
      {"/tmp/del\x7f/agent", {}, "the path of the agent's executable contains a control character and" + cannot},
      {"/tmp/latin1-\xfc/agent", {}, "the path of the agent's executable is not valid UTF-8 and" + cannot},
      {"/opt/agent", {"--ok", "two\nlines"}, "a launch argument contains a line break and" + cannot},
  };
  const fs::path dir = fresh_dir("autostart-r");
  const as::Launcher good{"Brenzotrak Agent", "/opt/brenzo/brenzotrak-agent", {}, dir};
  ASSERT_TRUE(as::enable(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    as::Launcher l{"Brenzotrak Agent", c.path, c.args, dir};
    auto r = as::enable(l);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(exec_argv(as::entry_path(l)), std::vector<std::string>{"/opt/brenzo/brenzotrak-agent"});
  }
  fs::remove_all(dir);
}

TEST(Autostart, AnAppNameCannotLeaveTheFolderOrAddKeys) {
  as::Launcher l{"../../evil\nExec=/bin/false", "/opt/agent", {}, fresh_dir("autostart-n")};
  ASSERT_TRUE(as::enable(l));
  EXPECT_EQ(as::entry_path(l).parent_path(), l.autostart_dir);
  EXPECT_EQ(exec_argv(as::entry_path(l)), std::vector<std::string>{"/opt/agent"});
  fs::remove_all(l.autostart_dir);
}

TEST(ShellOpen, AddressCheck) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://portal.example.com/activity", true},
      {"http://example.com", true},
      {"https://a.b", true},
      {"mailto:support@example.com", true},
      {"tel:+15551234", false},  // \w does not take "+"
      {"tel:5551234", true},
      {"https://x", false},      // nothing after the first word character
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/x", false},
      {" https://example.com", false},
      {"HTTPS://example.com", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"https://example.com/$(touch /tmp/pwned);`id`|x&y", true},  // accepted: it is only ever one argument
  };
  for (const auto& c : cases) EXPECT_EQ(brenzo::plugins::shell_open::is_openable(c.address), c.accepted) << c.address;
}

// A release's address comes from the server: a long one is answered like any other.
TEST(ShellOpen, LongAddressesAreAnswered) {
  const std::string release = "https://releases.example.com/agent-0.4.0.deb?sig=" + std::string(60000, 'x');
  EXPECT_TRUE(brenzo::plugins::shell_open::is_openable(release));
  EXPECT_TRUE(brenzo::plugins::shell_open::is_openable("https://" + std::string(1 << 20, 'a')));
  EXPECT_FALSE(brenzo::plugins::shell_open::is_openable("file://" + std::string(1 << 20, 'a')));
}

}  // namespace
