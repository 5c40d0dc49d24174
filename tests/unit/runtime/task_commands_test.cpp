// How the bridge runs a task command: at once, on a thread of its own, whatever other task
// commands are doing. Hung tasks stand in for an X server that stopped answering or a keychain
// prompt nobody answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/answer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/serial_queue.hpp"
#include "support/test_resolver.hpp"

namespace bridge = brenzo::bridge;
namespace rt = brenzo::runtime;
using brenzo::testing::CapturingResolver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<CapturingResolver> call(const bridge::CommandDef& def, bridge::Json args = bridge::Json::object()) {
  auto resolver = std::make_shared<CapturingResolver>();
  bridge::CommandCall c;
  c.cmd = def.name;
  c.args = std::move(args);
  c.resolver = resolver;
  bridge::run(def, std::move(c));
  return resolver;
}

// Holds every task that waits on it until released (or, should a test fail, for a minute).
class Hold {
 public:
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(l, 60s, [&] { return released_; });
  }
  bool wait_for_waiting(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

struct Span {
  Clock::time_point start, end;
};

// A task command whose blocking work takes a second and notes when it ran; answers `n`.
bridge::CommandDef one_second_task(Span& span, int n) {
  return {"one_second_" + std::to_string(n), bridge::RunsOn::Task,
          [&span, n](const bridge::CommandCall&) -> brenzo::Result<bridge::Json> {
            return rt::run_blocking([&span, n] {
              span.start = Clock::now();
              std::this_thread::sleep_for(1s);
              span.end = Clock::now();
              return bridge::Json(n);
            });
          }};
}

}  // namespace

TEST(TaskCommands, TwoOneSecondTasksOverlap) {
  // Static: a task that outlives a failed test still finds them.
  static Span spans[2];
  static const bridge::CommandDef defs[2] = {one_second_task(spans[0], 0), one_second_task(spans[1], 1)};
  // With a thread left idle by an earlier task, both must still start at once.
  static const bridge::CommandDef warm_up{"warm_up", bridge::RunsOn::Task,
                                          [](const bridge::CommandCall&) -> brenzo::Result<bridge::Json> {
                                            return bridge::Json(nullptr);
                                          }};
  ASSERT_TRUE(call(warm_up)->wait(30s).has_value());
  for (auto end = Clock::now() + 10s; rt::idle_threads() == 0 && Clock::now() < end;) std::this_thread::sleep_for(20ms);
  auto a = call(defs[0]);
  auto b = call(defs[1]);
  ASSERT_EQ(a->wait(30s), std::make_pair(true, std::string("0")));
  ASSERT_EQ(b->wait(30s), std::make_pair(true, std::string("1")));
  // Each began before the other ended: they ran side by side, not one after the other.
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - spans[0].start).count(); };
  EXPECT_LT(spans[1].start, spans[0].end) << "the second task started at " << ms(spans[1].start)
                                          << " ms, after the first had ended at " << ms(spans[0].end) << " ms";
  EXPECT_LT(spans[0].start, spans[1].end) << "the first task started only after the second had ended at "
                                          << ms(spans[1].end) << " ms";
}

TEST(TaskCommands, HungTasksNeverDelayAQuickOne) {
  // More hung tasks than any fixed pool of workers this agent ever had.
  constexpr int kHung = 100;
  static Hold hold;
  static const bridge::CommandDef hung{"hung", bridge::RunsOn::Task,
                                       [](const bridge::CommandCall&) -> brenzo::Result<bridge::Json> {
                                         return rt::run_blocking([] {
                                           hold.wait();
                                           return bridge::Json("released");
                                         });
                                       }};
  static const bridge::CommandDef quick{"quick", bridge::RunsOn::Task,
                                        [](const bridge::CommandCall&) -> brenzo::Result<bridge::Json> {
                                          return bridge::Json("quick");
                                        }};
  std::vector<std::shared_ptr<CapturingResolver>> hung_calls;
  for (int i = 0; i < kHung; ++i) hung_calls.push_back(call(hung));
  const bool all_waiting = hold.wait_for_waiting(kHung, 30s);

  const auto answer = call(quick)->wait(30s);
  hold.release();
  EXPECT_TRUE(all_waiting) << "not every hung task got started";
  ASSERT_TRUE(answer.has_value()) << "a quick task command was not answered while " << kHung
                                  << " others hung (no answer within 30 s)";
  EXPECT_EQ(*answer, std::make_pair(true, std::string("\"quick\"")));
  for (auto& r : hung_calls) {
    EXPECT_EQ(r->wait(30s), std::make_pair(true, std::string("\"released\"")));
    EXPECT_EQ(r->answers(), 1);
  }
}

// Task commands that share a queue (the calls on the page's stores) run one at a time, in the
// order in which they arrived, however long the first one takes; a queue held up by a hung call
// holds up nothing outside it, and a job that throws ends only itself.
TEST(TaskCommands, QueuedCallsRunOneAtATimeInTheOrderTheyArrived) {
  constexpr int kCalls = 50;
  static Hold hold;
  static std::mutex mu;
  static std::vector<int> ran;
  static int running = 0, overlapped = 0;
  static const auto queue = std::make_shared<rt::SerialQueue>();
  static const bridge::CommandDef queued = [] {
    bridge::CommandDef def{"queued", bridge::RunsOn::Task,
                           [](bridge::CommandCall& c) -> brenzo::Result<bridge::Json> {
                             const int n = c.args.at("n").get<int>();
                             {
                               std::lock_guard<std::mutex> l(mu);
                               overlapped += running++ > 0;
                             }
                             if (n == 0) hold.wait();  // the first call hangs until released
                             std::lock_guard<std::mutex> l(mu);
                             ran.push_back(n);
                             --running;
                             return bridge::Json(n);
                           }};
    def.queue = queue;
    return def;
  }();
  static const bridge::CommandDef outside{"outside", bridge::RunsOn::Task,
                                          [](bridge::CommandCall&) -> brenzo::Result<bridge::Json> {
                                            return bridge::Json("outside");
                                          }};
  std::vector<std::shared_ptr<CapturingResolver>> calls;
  for (int n = 0; n < kCalls; ++n) calls.push_back(call(queued, {{"n", n}}));
  ASSERT_TRUE(hold.wait_for_waiting(1, 30s)) << "the first queued call never started";
  EXPECT_EQ(call(outside)->wait(30s), std::make_pair(true, std::string("\"outside\"")))
      << "a task outside the queue waited for the hung call";
  EXPECT_FALSE(queue->wait_idle(100ms)) << "the queue called itself idle while a call hung";
  queue->post([] { throw std::runtime_error("boom"); });
  auto after_throw = std::make_shared<std::atomic<bool>>(false);
  queue->post([after_throw] { *after_throw = true; });
  hold.release();

  for (int n = 0; n < kCalls; ++n) EXPECT_EQ(calls[n]->wait(30s), std::make_pair(true, std::to_string(n)));
  ASSERT_TRUE(queue->wait_idle(30s));
  EXPECT_TRUE(*after_throw) << "a job after one that threw never ran";
  std::vector<int> expected(kCalls);
  for (int n = 0; n < kCalls; ++n) expected[n] = n;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(overlapped, 0) << "queued calls ran side by side";
}
