// get_active_window through the dispatcher, against a private Xvfb whose active window the test sets.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "commands/invoke_handler.hpp"
#include "runtime/runtime.hpp"
#include "support/stuck_peer.hpp"
#include "support/test_resolver.hpp"
#include "support/tracker_env.hpp"
#include "support/tracker_xvfb.hpp"
#include "tracker/tracker.hpp"

namespace brenzo::commands {
// The command's body, with the query handed in (defined beside the command).
Result<bridge::Json> answer_active_window(std::function<Result<tracker::ActiveWindow>()> query);
}  // namespace brenzo::commands

namespace cmd = brenzo::commands;
using namespace brenzo::tracker_test;

namespace {

// Hands the dispatcher a call without waiting for its answer.
std::shared_ptr<brenzo::testing::CapturingResolver> start(const std::string& name) {
  auto resolver = std::make_shared<brenzo::testing::CapturingResolver>();
  brenzo::bridge::CommandCall c;
  c.cmd = name;
  c.resolver = resolver;
  EXPECT_TRUE(cmd::invoke_handler(std::move(c)));
  return resolver;
}

std::pair<bool, std::string> ask_window(const brenzo::bridge::Json& args = brenzo::bridge::Json::object()) {
  auto resolver = std::make_shared<brenzo::testing::CapturingResolver>();
  brenzo::bridge::CommandCall c;
  c.cmd = "get_active_window";
  c.args = args;
  c.resolver = resolver;
  EXPECT_TRUE(cmd::invoke_handler(std::move(c)));
  auto a = resolver->wait(std::chrono::seconds(30));
  if (!a) return {false, "<no answer>"};
  EXPECT_EQ(resolver->answers(), 1);
  return *a;
}

class WindowCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_.display());
    client_ = std::make_unique<XClient>(xvfb_.display());
    ASSERT_TRUE(client_->ok());
  }

  void activate(const std::string& title, const std::string& wm_class) {
    auto& x = *client_;
    const auto w = x.create_window();
    x.set_text(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), title);
    x.set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    (void)x.atom("_NET_WM_PID");
    x.set_active(w);
    x.sync();
  }

  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
  PrivateXvfb xvfb_;
  std::unique_ptr<ScopedEnv> display_;
  std::unique_ptr<XClient> client_;
};

const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

}  // namespace

TEST_F(WindowCommandsTest, AnswersABrowserWindowWithItsAddress) {
  activate("Bug 1234 \u00B7 https://bugs.example.org/1234 - Mozilla Firefox", std::string("Navigator\0firefox\0", 18));
  const auto [ok, text] = ask_window();
  ASSERT_TRUE(ok) << text;
  const auto j = brenzo::bridge::Json::parse(text);
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "title", "url", "timestamp"}));
  EXPECT_EQ(j["app_name"], "firefox");
  EXPECT_EQ(j["title"], "Bug 1234 \u00B7 https://bugs.example.org/1234 - Mozilla Firefox");
  EXPECT_EQ(j["url"], "https://bugs.example.org/1234");
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(), kStamp)) << j["timestamp"];
}

TEST_F(WindowCommandsTest, NonBrowserHasNullUrlAndArgumentsAreIgnored) {
  activate("github.com - notes.txt", std::string("gedit\0Gedit\0", 12));
  const auto [ok, text] = ask_window({{"unexpected", 1}});
  ASSERT_TRUE(ok) << text;
  const auto j = brenzo::bridge::Json::parse(text);
  EXPECT_EQ(j["app_name"], "Gedit");
  ASSERT_TRUE(j.contains("url"));
  EXPECT_TRUE(j["url"].is_null());
}

TEST_F(WindowCommandsTest, NoActiveWindowIsTheQueryError) {
  (void)client_->atom("_NET_ACTIVE_WINDOW");
  const auto [ok, text] = ask_window();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Failed to get active window");
}

TEST(WindowCommands, FailedTaskIsReportedBehindItsPrefix) {
  const auto boom = std::make_exception_ptr(std::runtime_error("boom"));
  const auto r = cmd::answer_active_window([]() -> brenzo::Result<brenzo::tracker::ActiveWindow> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "window lookup failed: " + brenzo::runtime::panic_description(boom));
  EXPECT_NE(r.error().find("boom"), std::string::npos);
}

// An X server that takes connections and never answers them holds every window query that
// reaches it; other task commands are answered all the same, and the held queries get their
// answer once the server goes away.
TEST(WindowCommands, QueriesHeldByAStuckXServerDelayNoOtherTaskCommand) {
  const int display = 700 + ::getpid() % 200;
  brenzo::testing::StuckPeer x_server("@/tmp/.X11-unix/X" + std::to_string(display));
  ASSERT_TRUE(x_server.ok());
  ScopedEnv d("DISPLAY", ":" + std::to_string(display));
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);

  constexpr int kHeld = 70;  // more than any fixed pool of workers this agent ever had
  std::vector<std::shared_ptr<brenzo::testing::CapturingResolver>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(start("get_active_window"));
  EXPECT_TRUE(x_server.wait_for_connections(kHeld, std::chrono::seconds(30)))
      << "only " << x_server.accepted() << " of " << kHeld << " queries reached the X server";

  // A task command that needs no X server: its argument error comes from its task.
  const auto answer = start("capture_screenshot")->wait(std::chrono::seconds(30));
  x_server.hang_up();
  ASSERT_TRUE(answer.has_value()) << "capture_screenshot got no answer within 30 s while " << kHeld
                                  << " window queries were held";
  EXPECT_EQ(answer->second,
            "invalid args `blur` for command `capture_screenshot`: command capture_screenshot missing required key blur");

  for (auto& r : held) EXPECT_EQ(r->wait(std::chrono::seconds(30)), std::make_pair(false, std::string(brenzo::tracker::kActiveWindowFailed)));
}
