// Message texts to calls: every message answered once, in the order it arrived, whether it
// was read at once or on a worker; hostile shapes refused with a clear text.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/intake.hpp"

namespace {

using brenzo::bridge::CommandCall;
using brenzo::bridge::Intake;
using brenzo::bridge::Json;

// What reached the page or the dispatcher, in order: "call <cmd>" or "err <text>".
struct Log {
  std::vector<std::string> lines;
};

class RecordingResolver : public brenzo::bridge::Resolver {
 public:
  explicit RecordingResolver(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void resolve(const Json& v) override { log_->lines.push_back("ok " + v.dump()); }
  void reject(const std::string& text) override { log_->lines.push_back("err " + text); }

 private:
  std::shared_ptr<Log> log_;
};

struct Harness {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<CommandCall> delivered;
  std::unique_ptr<Intake> intake;

  explicit Harness(size_t inline_limit)
      : intake(std::make_unique<Intake>(
            [this](CommandCall call) {
              log->lines.push_back("call " + call.cmd);
              delivered.push_back(std::move(call));
            },
            inline_limit)) {}

  void send(std::string text) {
    CommandCall origin;
    origin.resolver = std::make_shared<RecordingResolver>(log);
    intake->accept(std::move(text), std::move(origin));
  }

  // Runs the GUI loop until n messages are answered or delivered (bounded: a lost message
  // fails here instead of hanging the suite).
  void wait_for(size_t n) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (log->lines.size() < n && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(log->lines.size(), n) << "a message was not answered within 30 s";
  }
};

std::string call(const std::string& cmd, const std::string& args = "{}") {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
}

std::string wide_args(size_t keys) {
  std::string s = R"({"key":"settings","value":{)";
  for (size_t i = 0; i < keys; ++i) s += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}}";
}

TEST(Intake, LargeMessagesAreReadOnAWorkerAndAnsweredInOrder) {
  g_main_context_acquire(nullptr);  // this thread is the GUI thread of the test
  Harness h(1024);
  h.send(call("first"));
  h.send(call("plugin:store|set", wide_args(100000)));
  h.send(call("third"));
  h.send("{not json");
  h.send(call("deep", std::string(100000, '[') + std::string(100000, ']')));
  h.send(call("sixth"));
  h.wait_for(6);
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{
                              "call first", "call plugin:store|set", "call third",
                              h.log->lines[3],  // the parser's own text, checked below
                              "err malformed bridge message: nested deeper than 256 levels", "call sixth"}));
  EXPECT_EQ(h.log->lines[3].rfind("err malformed bridge message: ", 0), 0u) << h.log->lines[3];
  ASSERT_EQ(h.delivered.size(), 4u);
  const Json& value = h.delivered[1].args.at("value");
  ASSERT_EQ(value.size(), 100000u);
  EXPECT_EQ(value.begin().key(), "s0");
  EXPECT_EQ(value.at("s99999"), 99999);
  g_main_context_release(nullptr);
}

TEST(Intake, AtQuitMessagesStillBeingReadAreDeliveredInOrder) {
  g_main_context_acquire(nullptr);
  Harness h(1024);
  h.send(call("first"));
  h.send(call("plugin:store|set", wide_args(100000)));
  h.send(call("third"));
  // The main loop has ended: nothing will run the worker's answer, so the quit reads it here.
  h.intake->finish_pending();
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"call first", "call plugin:store|set", "call third"}));
  ASSERT_EQ(h.delivered.size(), 3u);
  EXPECT_EQ(h.delivered[1].args.at("value").size(), 100000u);

  h.send(call("late"));
  EXPECT_EQ(h.log->lines.back(), "err The agent is quitting");
  // The worker's own answer, whenever it comes, delivers nothing a second time.
  const gint64 until = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
  EXPECT_EQ(h.log->lines.size(), 4u);
  EXPECT_EQ(h.delivered.size(), 3u);
  g_main_context_release(nullptr);
}

// What must come between the calls of one page and those of the next runs after every call
// accepted before it, a large one still being read on a worker included, and before any after it.
TEST(Intake, AStepRunsBetweenTheCallsBeforeItAndThoseAfter) {
  g_main_context_acquire(nullptr);
  Harness h(1024);
  auto step = [&h](const char* name) { return [&h, name] { h.log->lines.push_back(std::string("step ") + name); }; };
  h.intake->in_turn(step("with nothing waiting"));
  h.send(call("first"));
  h.send(call("plugin:store|set", wide_args(100000)));
  h.send(call("behind the wide one"));
  h.intake->in_turn(step("between"));
  h.send(call("after"));
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"step with nothing waiting", "call first"}));
  h.wait_for(6);
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"step with nothing waiting", "call first", "call plugin:store|set",
                                                    "call behind the wide one", "step between", "call after"}));

  // At quit, in the same order.
  h.log->lines.clear();
  h.send(call("plugin:store|set", wide_args(100000)));
  h.intake->in_turn(step("at quit"));
  h.send(call("last"));
  h.intake->finish_pending();
  EXPECT_EQ(h.log->lines, (std::vector<std::string>{"call plugin:store|set", "step at quit", "call last"}));
  g_main_context_release(nullptr);
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(Intake, MalformedMessagesGetOneClearAnswer) {
  g_main_context_acquire(nullptr);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Refused> cases = {
      {"", "malformed bridge message: "},
      {"[1,2]", "malformed bridge message: not a JSON object"},
      {R"({"args":{}})", "malformed bridge message: no command name (a string under \"cmd\")"},
      {R"({"cmd":5})", "malformed bridge message: no command name (a string under \"cmd\")"},
      {call("unknown", deep), "malformed bridge message: nested deeper than 256 levels"},
      {R"({"cmd":"x","args":)" + std::string(100000, '{') + "}", "malformed bridge message: "},
  };
  for (size_t limit : {size_t{1} << 30, size_t{0}}) {  // read at once, and read on a worker
    Harness h(limit);
    for (const auto& c : cases) h.send(c.text);
    h.wait_for(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(h.log->lines[i].rfind("err " + cases[i].error, 0), 0u) << h.log->lines[i].substr(0, 200);
    }
  }
  g_main_context_release(nullptr);
}

TEST(Intake, ArgumentsAndBytesPayloads) {
  g_main_context_acquire(nullptr);
  Harness h(1 << 30);
  h.send(R"({"cmd":"a","args":{"z":1,"y":[2]}})");
  h.send(R"({"cmd":"b"})");
  h.send(R"({"cmd":"c","bytes":[1,2,3]})");
  h.send(R"({"cmd":"d","args":null})");
  h.wait_for(4);
  ASSERT_EQ(h.delivered.size(), 4u);
  EXPECT_EQ(h.delivered[0].args.dump(), R"({"z":1,"y":[2]})");
  EXPECT_EQ(h.delivered[1].args, Json::object());
  EXPECT_TRUE(h.delivered[2].bytes_payload);
  EXPECT_TRUE(h.delivered[3].args.is_null());
  g_main_context_release(nullptr);
}

}  // namespace
