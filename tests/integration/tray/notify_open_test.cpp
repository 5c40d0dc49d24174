// Notifications reach the desktop's notification service (python-dbusmock's daemon on a
// private bus), and addresses reach the desktop's default handler as one argument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/plugins/notification.hpp"
#include "shell/plugins/shell_open.hpp"
#include "support/test_resolver.hpp"

namespace fs = std::filesystem;
namespace notification = brenzo::plugins::notification;
namespace shell_open = brenzo::plugins::shell_open;
using brenzo::bridge::CommandCall;
using brenzo::bridge::CommandTable;
using brenzo::bridge::Json;
using namespace std::chrono_literals;

namespace {

// Reads the whole file as raw bytes. A missing file gives an empty string, because the failed
// stream's iterator is already at its end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives an empty string for an unset variable, so callers can test .empty() instead of checking
// for a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Polls (bounded) until pred holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  // Tests pred before the deadline, so a pred that already holds returns true at once. Otherwise
  // it retries every 50 ms. When the limit runs out it answers false instead of failing, and the
  // caller asserts on that.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Looks up the command by exact name in table and calls the first match's handler with args.
// Answers (true, the result as JSON text) or (false, the handler's error). An unknown name gives
// (false, "no such command ...") and nothing runs.
std::pair<bool, std::string> run(const CommandTable& table, const std::string& name, Json args) {
  for (const auto& def : table) {
    if (def.name != name) continue;
    CommandCall call;
    call.cmd = name;
    call.args = std::move(args);
    auto r = def.handler(call);
    return r ? std::make_pair(true, r->dump()) : std::make_pair(false, r.error());
  }
  return {false, "no such command " + name};
}

// Each test reads only the daemon's log lines written after the fixture was built. start_ is set
// when the member is initialised, which happens before SetUp, so it holds the log's length at that
// moment.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session script exports the daemon's log path. Without it there is no notification
    // service, so the test stops before init touches the bus.
    ASSERT_FALSE(env("NOTIFY_LOG").empty()) << "run through tests/support/notify_session.sh";
    notification::init("Brenzotrak Agent");
  }
  // The daemon's log lines for Notify calls made since the test started.
  size_t start_ = slurp(env("NOTIFY_LOG")).size();
  // Everything the daemon appended to its log after start_.
  std::string calls() { return slurp(env("NOTIFY_LOG")).substr(start_); }
};

// The daemon writes its log line asynchronously, so the test first waits for any Notify entry and
// only then matches the full line.
TEST_F(Notifications, TitleAndBodyReachTheDesktopUnchanged) {
  auto r = notification::show({"Brenzotrak Agent", "Cannot quit while tracking is active. Please stop tracking first.",
                               std::nullopt});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] { return calls().find("Notify") != std::string::npos; }));
  // dbusmock logs: Notify "app" replaces_id "icon" "summary" "body" [actions] {hints} timeout
  const std::string log = calls();
  // The fragment has to match in the daemon's order: app name, replaces id 0, empty icon, summary,
  // body, then an empty action list.
  EXPECT_NE(log.find("\"Brenzotrak Agent\" 0 \"\" \"Brenzotrak Agent\" "
                     "\"Cannot quit while tracking is active. Please stop tracking first.\" []"),
            std::string::npos)
      << log;
  // A line ending in " -1" is an expire timeout of -1, which leaves the display time to the
  // service.
  EXPECT_NE(log.find(" -1\n"), std::string::npos) << "the service's own time-out: " << log;
}

TEST_F(Notifications, ThePagesNotifyCommand) {
  auto table = notification::notification_plugin_commands();
  // A notify that succeeds answers JSON null, which dumps as the text "null".
  auto sent = run(table, "plugin:notification|notify", Json{{"options", {{"title", "Hello"}, {"body", "from the page"}}}});
  ASSERT_TRUE(sent.first) << sent.second;
  EXPECT_EQ(sent.second, "null");
  ASSERT_TRUE(eventually([&] { return calls().find("\"Hello\" \"from the page\"") != std::string::npos; })) << calls();

  // Without a title the arguments are refused. rfind(prefix, 0) == 0 is a starts-with test on the
  // error text.
  auto missing = run(table, "plugin:notification|notify", Json{{"options", {{"body", "no title"}}}});
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second.rfind("invalid args `options` for command `plugin:notification|notify`: ", 0), 0u)
      << missing.second;

  // The permission commands give fixed answers without asking the desktop.
  EXPECT_EQ(run(table, "plugin:notification|is_permission_granted", Json::object()).second, "true");
  EXPECT_EQ(run(table, "plugin:notification|request_permission", Json::object()).second, "\"granted\"");
  EXPECT_EQ(run(table, "plugin:notification|permission_state", Json::object()).second, "\"granted\"");
}

// A default handler for https and mailto that records each argument it gets, NUL-ended.
class OpenAddresses : public ::testing::Test {
 protected:
  // Installs a handler script as the default for https, http and mailto. It does this through a
  // desktop entry under XDG_DATA_HOME and mimeapps.list under XDG_CONFIG_HOME. The script appends
  // each argument it gets to record_ followed by a NUL. NUL can never occur inside an argument, so
  // an address with spaces or newlines still reads back as one entry.
  void SetUp() override {
    ASSERT_FALSE(env("NOTIFY_WORK").empty()) << "run through tests/support/notify_session.sh";
    const fs::path work = env("NOTIFY_WORK");
    record_ = work / "opened.args";
    canary_ = work / "canary";
    // Clears the previous test's record so the argument counts start at zero.
    fs::remove(record_);
    const fs::path script = work / "record-open.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << record_.string()
                          << "'\n";
    // The desktop entry execs the script directly, so it needs the execute bits.
    fs::permissions(script, fs::perms(0755));
    fs::create_directories(env("XDG_DATA_HOME") + "/applications");
    std::ofstream(env("XDG_DATA_HOME") + "/applications/record-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
    std::ofstream(env("XDG_CONFIG_HOME") + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=record-open.desktop\n"
           "x-scheme-handler/http=record-open.desktop\nx-scheme-handler/mailto=record-open.desktop\n";
  }
  // Polls until at least expected NUL-ended arguments are recorded, or until eventually's 10 s
  // limit. It then returns whatever it has, so a shortfall shows up as a mismatch in the caller's
  // EXPECT.
  std::vector<std::string> opened(size_t expected) {
    std::vector<std::string> args;
    eventually([&] {
      args.clear();
      const std::string all = slurp(record_);
      // Bytes after the last NUL belong to an unfinished write and are left out.
      for (size_t s = 0, e; (e = all.find('\0', s)) != std::string::npos; s = e + 1) args.push_back(all.substr(s, e - s));
      return args.size() >= expected;
    });
    return args;
  }
  fs::path record_, canary_;
};

TEST_F(OpenAddresses, AnAddressWithShellMetacharactersIsOneArgumentAndRunsNothing) {
  // Each shell construct (`;`, `$()`, backticks, `|`) would run touch on canary_ if a shell parsed
  // the address. The canary existing afterwards would show that one did.
  const std::string address = "https://example.com/a?b=1&c=2;touch " + canary_.string() + "$(touch " +
                              canary_.string() + ")`touch " + canary_.string() + "`|x";
  auto r = shell_open::open_address(address);
  ASSERT_TRUE(r) << r.error();
  // Exactly one argument arrives, byte for byte the whole address.
  EXPECT_EQ(opened(1), std::vector<std::string>{address});
  EXPECT_FALSE(fs::exists(canary_));
}

TEST_F(OpenAddresses, ThePagesOpenCommand) {
  auto table = shell_open::shell_plugin_commands();
  // An allowed mailto address reaches the handler unchanged.
  auto ok = run(table, "plugin:shell|open", Json{{"path", "mailto:support@example.com"}});
  ASSERT_TRUE(ok.first) << ok.second;
  EXPECT_EQ(opened(1), std::vector<std::string>{"mailto:support@example.com"});

  struct Refused {
    Json args;
    const char* why;
  };
  const Refused refused[] = {
      {Json{{"path", "file:///etc/passwd"}}, "not a web, mail or phone address"},
      {Json{{"path", "javascript:alert(1)"}}, "script address"},
      {Json{{"path", "/usr/bin/xterm"}}, "a program"},
      {Json{{"path", "https://example.com"}, {"with", "/bin/sh"}}, "a chosen program"},
      {Json{{"url", "https://example.com"}}, "no path"},
  };
  // Each refused call must fail. The why text labels which case broke.
  for (const auto& c : refused) EXPECT_FALSE(run(table, "plugin:shell|open", c.args).first) << c.why;
  // A path of the wrong JSON type fails at argument decoding, and the message names the argument
  // and the command.
  EXPECT_EQ(run(table, "plugin:shell|open", Json{{"path", 7}}).second,
            "invalid args `path` for command `plugin:shell|open`: invalid type: integer `7`, expected a string");
  // Nothing else reached the handler.
  std::this_thread::sleep_for(200ms);
  // opened(1) returns as soon as one argument is recorded. The 200 ms wait comes first, so a size
  // of 1 means none of the refused calls added anything.
  EXPECT_EQ(opened(1).size(), 1u);
}

}  // namespace
