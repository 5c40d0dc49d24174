// The KWin back-end against KWin stand-ins (python3-dbusmock on a private bus) that
// misbehave in ways a real KWin cannot be made to: one that never reports, and a
// third party that forges a report. A well-behaved stand-in shows the same path works.
// Then session buses that stop answering (a socket that takes the connection and says
// nothing, one that finishes the handshake and then stalls, one that no longer takes
// connections at all) and no session bus at all.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/full_backlog_socket.hpp"
#include "support/stuck_peer.hpp"
#include "support/tracker_env.hpp"
#include "support/tracker_process.hpp"
#include "support/tracker_xvfb.hpp"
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

// Runs a KWin step on a thread of its own and times it. When it has not ended after `guard`
// it is taken for hung: `unstick` then makes its peer go away so the thread can be joined.
struct Timed {
  bool ended_in_time = false;
  std::chrono::duration<double> took{};
  bool answered = false;
};
template <class Step>
Timed timed(Step step, std::chrono::seconds guard, const std::function<void()>& unstick) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Timed t;
  std::thread worker([&] {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = step();
    std::lock_guard<std::mutex> l(mu);
    t.took = std::chrono::steady_clock::now() - start;
    t.answered = answered;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    t.ended_in_time = cv.wait_for(l, guard, [&] { return done; });
  }
  if (!t.ended_in_time) unstick();
  worker.join();
  return t;
}

// The whole step's bound, and what the test allows beyond it for a loaded machine. An unload
// that ran past the bound would take up to a further second.
constexpr auto kStepBound = 5s;
constexpr auto kSlack = 1s;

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

  void expect_falls_through_within_bound(const std::string& unload);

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

// A stand-in whose script never reports; its unloadScript does `unload`. The back-end gives
// up within its bound, as the query uses it, and leaves nothing loaded or written behind.
void KWinPeerTest::expect_falls_through_within_bound(const std::string& unload) {
  ASSERT_TRUE(add_method("/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", "b", unload));
  ASSERT_TRUE(add_script_object("pass"));
  ScopedEnv v("KDE_SESSION_VERSION", "5");
  const auto t = timed([] { return kwin_active_window().has_value(); }, 60s, [this] { mock_.reset(); });
  ASSERT_TRUE(t.ended_in_time) << "the KWin step hung";
  EXPECT_FALSE(t.answered);
  EXPECT_LT(t.took, kStepBound + kSlack) << "the KWin step ran past its bound";
  EXPECT_GT(t.took, kStepBound - 2s) << "gave up long before its bound";
  const std::string log = calls();
  EXPECT_NE(log.find("loadScript"), std::string::npos);
  EXPECT_NE(log.find("unloadScript"), std::string::npos);
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) left += e.path().filename().string().starts_with("brenzotrak-kwin-");
  EXPECT_EQ(left, 0) << "script file left behind";
}

TEST_F(KWinPeerTest, KWinThatNeverReportsFallsThroughWithinItsBound) {
  expect_falls_through_within_bound("ret = True");
}

// The unload is part of the step: a KWin that is slow to unload does not stretch it.
TEST_F(KWinPeerTest, KWinThatAlsoStallsTheUnloadFallsThroughWithinItsBound) {
  expect_falls_through_within_bound("import time\ntime.sleep(3)\nret = True");
}

TEST_F(KWinPeerTest, NoKWinOnTheBusFailsAtOnce) {
  mock_.reset();
  EXPECT_FALSE(kwin_query(true, 5s).has_value());
}

namespace {

// The server's side of the D-Bus handshake, as a bus daemon answers it; returns after BEGIN.
void answer_handshake(int fd, std::atomic<int>& begun) {
  std::string in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    for (auto nl = in.find("\r\n"); nl != std::string::npos; nl = in.find("\r\n")) {
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 2);
      if (!line.empty() && line[0] == '\0') line.erase(0, 1);  // the client's first byte
      if (line == "BEGIN") {
        ++begun;
        return;
      }
      const std::string reply = line.starts_with("AUTH ") ? "OK 0123456789abcdef0123456789abcdef\r\n"
                                : line == "NEGOTIATE_UNIX_FD" ? "AGREE_UNIX_FD\r\n"
                                : line == "AUTH"              ? "REJECTED EXTERNAL\r\n"
                                                              : "ERROR\r\n";
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }
}

}  // namespace

// A session bus that takes the connection and then stops answering holds the step no longer
// than its bound: before the handshake, or after it, waiting for the bus to register us.
TEST(KWinStuckBus, EndsWithinItsBound) {
  std::atomic<int> begun{0};
  struct Case {
    const char* name;
    std::function<void(int)> greet;
    int handshakes;
  } cases[] = {
      {"takes the connection, never answers", {}, 0},
      {"answers the handshake, then stalls", [&](int fd) { answer_handshake(fd, begun); }, 1},
  };
  TempDir dir;
  // One address for all cases: a program that reads it once per process still meets each peer.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/bus");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begun = 0;
    brenzo::testing::StuckPeer bus(dir.path() + "/bus", c.greet);
    ASSERT_TRUE(bus.ok());
    const auto t = timed([] { return kwin_query(true, kStepBound).has_value(); }, 60s, [&] { bus.hang_up(); });
    EXPECT_TRUE(t.ended_in_time) << "the KWin step hung on a session bus that stopped answering";
    EXPECT_FALSE(t.answered);
    EXPECT_LT(t.took, kStepBound + kSlack) << "the KWin step ran past its bound";
    EXPECT_GT(t.took, kStepBound - 2s) << "gave up long before its bound: the bus did not stall it";
    EXPECT_EQ(bus.accepted(), 1);
    EXPECT_EQ(begun, c.handshakes);
  }
}

// A session bus whose socket no longer takes connections and whose backlog is full: connect()
// itself would wait for it without end. The step ends within its bound whichever way the
// session names the bus.
TEST(KWinStuckBus, FullBacklogEndsWithinItsBound) {
  TempDir dir;
  const std::string abstract = "@brenzo-kwin-backlog-" + std::to_string(::getpid());
  const struct Case {
    const char* name;
    std::string socket;
    std::optional<std::string> address;
  } cases[] = {
      {"unix:path", dir.path() + "/session", "unix:path=" + dir.path() + "/session"},
      {"unix:abstract", abstract, "unix:abstract=" + abstract.substr(1)},
      {"the runtime directory's standard socket", dir.path() + "/bus", std::nullopt},
  };
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brenzo::testing::FullBacklogSocket bus(c.socket);
    ASSERT_TRUE(bus.ok()) << "could not fill the backlog";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    const auto t = timed([] { return kwin_query(true, kStepBound).has_value(); }, 30s, [&] { bus.shut(); });
    EXPECT_TRUE(t.ended_in_time) << "the KWin step hung on a bus socket that no longer takes connections";
    EXPECT_FALSE(t.answered);
    EXPECT_LT(t.took, kStepBound + kSlack) << "the KWin step ran past its bound";
  }
}

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls until the process runs at most `n` threads, at most `limit`.
bool threads_settle_at(std::size_t n, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; thread_count() > n;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// Samples keep coming while the bus stays wedged: a connect() that cannot finish holds one
// thread at most, however many queries gave up waiting for it, and that one ends with the bus.
TEST(KWinStuckBus, FullBacklogHoldsOneThreadAtMost) {
  TempDir dir;
  brenzo::testing::FullBacklogSocket bus(dir.path() + "/bus");
  ASSERT_TRUE(bus.ok()) << "could not fill the backlog";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/bus");
  const auto before = thread_count();
  for (int i = 0; i < 3; ++i) {
    const auto t = timed([] { return kwin_query(true, 1s).has_value(); }, 30s, [&] { bus.shut(); });
    ASSERT_TRUE(t.ended_in_time) << "the KWin step hung";
    EXPECT_FALSE(t.answered);
  }
  EXPECT_TRUE(threads_settle_at(before + 1, 5s)) << thread_count() - before << " threads left behind";
  bus.shut();
  EXPECT_TRUE(threads_settle_at(before, 5s)) << "a thread stayed behind after the bus went away";
}

// With no address set, the session's standard bus socket in the runtime directory is the bus,
// as for libdbus itself; the bound holds there too.
TEST(KWinStuckBus, StandardSocketInTheRuntimeDirectoryIsTheBus) {
  TempDir runtime_dir;
  brenzo::testing::StuckPeer bus(runtime_dir.path() + "/bus");
  ASSERT_TRUE(bus.ok());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path());
  const auto t = timed([] { return kwin_query(true, 1s).has_value(); }, 60s, [&] { bus.hang_up(); });
  EXPECT_TRUE(t.ended_in_time) << "the KWin step hung";
  EXPECT_FALSE(t.answered);
  EXPECT_EQ(bus.accepted(), 1);
}

// Without a session bus the step fails at once and starts none: libdbus would otherwise run
// dbus-launch, which finds or starts a bus through the X display.
TEST(KWinStuckBus, NoSessionBusStartsNone) {
  PrivateXvfb x;
  ASSERT_TRUE(x.running());
  TempDir runtime_dir;  // no bus socket in it
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path());
  EXPECT_FALSE(kwin_query(true, kStepBound).has_value());
  for (const char* autolaunch : {"autolaunch:", "autolaunch:scope=x"}) {
    ScopedEnv set("DBUS_SESSION_BUS_ADDRESS", autolaunch);
    EXPECT_FALSE(kwin_query(true, kStepBound).has_value()) << autolaunch;
  }
  // dbus-launch interns this atom on the display as soon as it looks for a bus there.
  XClient client(x.display());
  ASSERT_TRUE(client.ok());
  const std::string name = "_DBUS_SESSION_BUS_ADDRESS";
  auto* r = xcb_intern_atom_reply(client.get(), xcb_intern_atom(client.get(), 1, name.size(), name.data()), nullptr);
  ASSERT_NE(r, nullptr);
  const auto atom = r->atom;
  std::free(r);
  EXPECT_EQ(atom, static_cast<xcb_atom_t>(XCB_ATOM_NONE)) << "dbus-launch was run against the display";
}
