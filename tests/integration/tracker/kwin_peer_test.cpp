// The KWin back-end against KWin stand-ins (python3-dbusmock on a private bus) that
// misbehave in ways a real KWin cannot be made to: one that never reports, and a
// third party that forges a report. A well-behaved stand-in shows the same path works.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/tracker_env.hpp"
#include "support/tracker_process.hpp"
#include "tracker/kwin.hpp"
#include "tracker/tracker.hpp"

using namespace brenzo::tracker;
using namespace brenzo::tracker_test;
using namespace std::chrono_literals;

namespace {

// Sends the report from `sender_expr` once run() has returned, like a script would.
std::string report_from(const std::string& sender_expr, const std::string& title) {
  // dbusmock runs this with separate locals, so the function imports what it uses itself.
  return "from gi.repository import GLib\n"
         "def report(owner=self):\n"
         "    import builtins, re, os, dbus, dbus.bus, dbus.lowlevel\n"
         "    text = open(builtins.brenzo_script).read()\n"
         "    service = re.search('callDBus[(]\"(:[0-9.]+)\"', text).group(1)\n"
         "    conn = " + sender_expr + "\n"
         "    msg = dbus.lowlevel.MethodCallMessage(service, '/ActiveWindowReport', "
         "'org.brenzotrak.ActiveWindowReport', 'Report')\n"
         "    msg.append('{\"id\":\"1\",\"title\":\"" + title + "\",\"class_name\":\"c\",\"pid\":1,"
         "\"x\":0,\"y\":0,\"width\":1,\"height\":1}', signature='s')\n"
         "    msg.set_no_reply(True)\n"
         "    conn.send_message(msg)\n"
         "    conn.flush()\n"
         "    builtins.brenzo_keep = conn\n"
         "    return False\n"
         "GLib.idle_add(report)\n";
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class KWinPeerTest : public ::testing::Test {
 protected:
  // libdbus reads the session bus address once per process, so all tests share one
  // private bus; each test has its own KWin stand-in on it.
  static void SetUpTestSuite() {
    bus_dir_ = new TempDir;
    bus_ = new ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                             "--address=unix:path=" + bus_dir_->path() + "/bus"});
    if (const auto address = bus_->next_line(10s)) bus_env_ = new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", *address);
  }
  static void TearDownTestSuite() {
    delete bus_env_;
    delete bus_;
    delete bus_dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(bus_env_, nullptr) << "no private bus";
    std::filesystem::create_directories(tmp_);
    mock_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "dbusmock", "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting"});
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = gdbus("introspect --session --dest org.kde.KWin --object-path /Scripting >/dev/null 2>&1");
      if (!up) ::usleep(100'000);
    }
    ASSERT_TRUE(up) << "dbusmock did not come up";
    ASSERT_TRUE(add_method("/Scripting", "org.kde.kwin.Scripting", "loadScript", "ss", "i",
                           "import builtins\nbuiltins.brenzo_script = args[0]\nret = 7"));
    ASSERT_TRUE(add_method("/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", "b", "ret = True"));
  }

  bool gdbus(const std::string& args) { return std::system(("timeout 10 gdbus " + args).c_str()) == 0; }

  bool add_method(const std::string& path, const std::string& iface, const std::string& name, const std::string& in,
                  const std::string& out, const std::string& code) {
    return gdbus("call --session --dest org.kde.KWin --object-path " + path +
                 " --method org.freedesktop.DBus.Mock.AddMethod " + quoted(iface) + " " + quoted(name) + " " +
                 quoted(in) + " " + quoted(out) + " " + quoted(code) + " >/dev/null");
  }

  // The loaded script's object, as Plasma 5 exports it, with run() doing `code`.
  bool add_script_object(const std::string& code) {
    std::string py_code;
    for (char c : code) py_code += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
    return gdbus("call --session --dest org.kde.KWin --object-path /Scripting"
                 " --method org.freedesktop.DBus.Mock.AddObject /7 org.kde.kwin.Script '@a{sv} {}' " +
                 quoted("[('run', '', '', \"" + py_code + "\")]") + " >/dev/null");
  }

  std::string calls() {
    std::string out;
    FILE* p = ::popen(("timeout 10 gdbus call --session --dest org.kde.KWin --object-path /Scripting"
                       " --method org.freedesktop.DBus.Mock.GetCalls"),
                      "r");
    if (!p) return out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  TempDir dir_;
  std::string tmp_ = dir_.path() + "/tmp";
  ScopedEnv tmpdir_{"TMPDIR", tmp_};
  std::unique_ptr<ChildProcess> mock_;

  static inline TempDir* bus_dir_ = nullptr;
  static inline ChildProcess* bus_ = nullptr;
  static inline ScopedEnv* bus_env_ = nullptr;
};

}  // namespace

TEST_F(KWinPeerTest, WellBehavedReportIsTaken) {
  ASSERT_TRUE(add_script_object(report_from("owner.connection", "loyal")));
  const auto r = kwin_query(true, 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->title, "loyal");
  EXPECT_NE(calls().find("unloadScript"), std::string::npos);
}

TEST_F(KWinPeerTest, ReportFromAnyoneButKWinIsIgnored) {
  ASSERT_TRUE(add_script_object(
      report_from("dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])", "forged")));
  const auto r = kwin_query(true, 1500ms);
  EXPECT_FALSE(r.has_value()) << "took a report from a stranger: " << r->title;
  EXPECT_NE(calls().find("unloadScript"), std::string::npos);
}

TEST_F(KWinPeerTest, KWinThatNeverReportsFallsThroughAfterItsBound) {
  ASSERT_TRUE(add_script_object("pass"));
  ScopedEnv v("KDE_SESSION_VERSION", "5");
  // The full five seconds, once, through the back-end as the query uses it.
  EXPECT_EQ(kwin_active_window(), std::nullopt);
  const std::string log = calls();
  EXPECT_NE(log.find("loadScript"), std::string::npos);
  EXPECT_NE(log.find("unloadScript"), std::string::npos);
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) left += e.path().filename().string().starts_with("brenzotrak-kwin-");
  EXPECT_EQ(left, 0) << "script file left behind";
}

TEST_F(KWinPeerTest, NoKWinOnTheBusFailsAtOnce) {
  mock_.reset();
  EXPECT_FALSE(kwin_query(true, 5s).has_value());
}
