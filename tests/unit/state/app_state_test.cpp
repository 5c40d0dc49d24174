/*
 * Exercises AppState: its bounded activity queue, the keyboard interval statistics behind the
 * uniform-timing count, the anomaly checks built from focus, keyboard and mouse records, the
 * tracking switch, and poisoned locks. The record and query functions return expected-like results
 * whose error is kPoisonedLock once the guarded part they touch has been poisoned. The input
 * statistics, the tracking flag and the queue fail independently of one another.
 */
#include <gtest/gtest.h>

#include "state/app_state.hpp"

namespace st = brenzo::state;

namespace {

// Events differ only in window title "w<n>", so order after drops and drains can be checked by
// title.
st::ActivityEvent event(int n) {
  st::ActivityEvent e;
  e.event_type = "app_usage";
  e.app_name = "app";
  e.window_title = "w" + std::to_string(n);
  e.timestamp = "t";
  return e;
}

// push answers the queue size after the push. Pushing events 0..20000, which is 20001 records,
// drops only w0, so the drained front is w1.
TEST(ActivityQueue, LimitDropsOldestAndNeverExceeds20000) {
  st::AppState s;
  for (int i = 0; i < 19999; ++i) s.activity_queue().push(event(i));
  EXPECT_EQ(s.activity_queue().push(event(19999)), 20000u);  // 19999 queued: nothing dropped
  EXPECT_EQ(s.activity_queue().push(event(20000)), 20000u);  // full: oldest dropped
  auto all = s.activity_queue().drain().value();
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.front().window_title, "w1");
  EXPECT_EQ(all.back().window_title, "w20000");
  EXPECT_EQ(s.activity_queue().size(), 0u);
}

TEST(ActivityQueue, DrainedRecordsPushedBackKeepOrder) {
  st::AppState s;
  for (int i = 0; i < 5; ++i) s.activity_queue().push(event(i));
  auto first = s.activity_queue().drain().value();
  for (auto& e : first) s.activity_queue().push(e);
  // A drained batch pushed back unchanged drains again equal and in the same order.
  EXPECT_EQ(s.activity_queue().drain().value(), first);
}

struct KeyCase {
  std::vector<uint32_t> intervals;
  uint32_t uniform_cycles;
};

class KeyboardWindow : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyboardWindow, UniformCycles) {
  st::InputStats stats;
  for (auto ms : GetParam().intervals) st::apply_keyboard_event(stats, ms);
  EXPECT_EQ(stats.uniform_cycles, GetParam().uniform_cycles);
  EXPECT_EQ(stats.keyboard_events, GetParam().intervals.size());
}

std::vector<uint32_t> repeat(uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); }
std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// From the tenth interval on, each event adds one cycle while the timing stays uniform, and a
// non-uniform check sets the count back to 0. Fifteen intervals of 100 give checks at events 10 to
// 15, so 6, and a final 104 makes it 7. Twelve intervals of 4294967295 must give a mean that is
// not below 200, so the sum must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Rules, KeyboardWindow,
    ::testing::Values(KeyCase{repeat(100, 9), 0},                        // fewer than ten: unchanged
                      KeyCase{repeat(100, 10), 1},                       // first full window
                      KeyCase{repeat(100, 15), 6},                       // keeps counting
                      KeyCase{concat(repeat(100, 15), {105}), 0},        // mean 100, distance 5
                      KeyCase{concat(repeat(100, 15), {104}), 7},        // distance 4 still uniform
                      KeyCase{repeat(200, 10), 0},                       // mean not below 200
                      KeyCase{repeat(0, 10), 1},                         // zeros are uniform
                      KeyCase{repeat(4294967295u, 12), 0}));             // no overflow in the sum

// Intervals 1..21 leave 2..21: the oldest is dropped once twenty are held.
TEST(InputStats, KeepsLastTwentyIntervals) {
  st::InputStats stats;
  for (uint32_t i = 1; i <= 21; ++i) st::apply_keyboard_event(stats, i);
  ASSERT_EQ(stats.keyboard_intervals.size(), 20u);
  EXPECT_EQ(stats.keyboard_intervals.front(), 2u);
  EXPECT_EQ(stats.keyboard_intervals.back(), 21u);
}

// Fifteen keyboard events of 100 give the 6 cycles named in the details. The first focus starts
// the count, so 29 further ones are 29 checks, and both thresholds need strictly more than 29
// checks and 50 movements.
TEST(Anomalies, RulesAndDetailsInOrder) {
  st::AppState s;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(st::record_keyboard_event(s, 100));
  ASSERT_TRUE(st::record_app_focus(s, "Editor"));
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(st::record_app_focus(s, "Editor"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(st::record_mouse_event(s, false));
  auto r = st::check_anomalies(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->repetitive_input);
  EXPECT_FALSE(r->no_app_switch);    // 29 checks: not above 29
  EXPECT_FALSE(r->mouse_no_clicks);  // 50 movements: not above 50

  ASSERT_TRUE(st::record_app_focus(s, "Editor"));
  ASSERT_TRUE(st::record_mouse_event(s, false));
  r = st::check_anomalies(s);
  // details lists one sentence per raised flag, in the same order as the flags.
  EXPECT_EQ(st::to_json(*r).dump(),
            R"j({"repetitive_input":true,"no_app_switch":true,"mouse_no_clicks":true,"details":["Repetitive keyboard pattern detected (6 cycles of uniform timing)","Same application active for 30 consecutive checks with keyboard activity","Mouse movement (51 events) with no clicks detected"]})j");

  ASSERT_TRUE(st::record_mouse_event(s, true));
  EXPECT_FALSE(st::check_anomalies(s)->mouse_no_clicks);
}

// Forty same-app checks alone never flag; a single keyboard event, whatever its interval, is
// enough.
TEST(Anomalies, SameAppNeedsKeyboardActivity) {
  st::AppState s;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(st::record_app_focus(s, "Editor"));
  EXPECT_FALSE(st::check_anomalies(s)->no_app_switch);
  ASSERT_TRUE(st::record_keyboard_event(s, 300));
  EXPECT_TRUE(st::check_anomalies(s)->no_app_switch);
}

// set_tracking clears the counters even when the flag keeps its value, here the default false.
TEST(SetTracking, AlwaysResetsStatistics) {
  st::AppState s;
  ASSERT_TRUE(st::record_keyboard_event(s, 1));
  ASSERT_TRUE(st::record_mouse_event(s, true));
  ASSERT_TRUE(st::set_tracking(s, false));  // same value as before: still resets
  EXPECT_EQ(st::to_json(*st::get_input_stats(s)).dump(), R"({"keyboardEvents":0,"mouseClicks":0,"mouseMovements":0})");
}

// Poisoning input_stats breaks only the statistics calls; the tracking flag lives in its own guard
// and still changes.
TEST(PoisonedLocks, FlagAndStatistics) {
  st::AppState s;
  s.input_stats.poison();
  ASSERT_TRUE(st::record_keyboard_event(s, 1).has_value() == false);
  EXPECT_EQ(st::get_input_stats(s).error(), brenzo::kPoisonedLock);
  EXPECT_EQ(st::check_anomalies(s).error(), brenzo::kPoisonedLock);
  // Only the statistics are poisoned: the flag still changes.
  EXPECT_TRUE(st::set_tracking(s, true));
  EXPECT_TRUE(*st::is_tracking_active(s));

  st::AppState t;
  ASSERT_TRUE(st::record_keyboard_event(t, 1));
  t.tracking_active.poison();
  EXPECT_EQ(st::set_tracking(t, true).error(), brenzo::kPoisonedLock);
  EXPECT_EQ(st::is_tracking_active(t).error(), brenzo::kPoisonedLock);
  EXPECT_EQ(st::get_input_stats(t)->keyboard_events, 1u);  // nothing changed

  // The queue keeps working whatever else failed.
  EXPECT_EQ(t.activity_queue().push(event(1)), 1u);
}

// A throw while the lock guard is alive leaves the Guarded poisoned, which is how the
// kPoisonedLock errors above arise.
TEST(Guarded, ExceptionInsideLockPoisons) {
  brenzo::Guarded<int> g;
  try {
    auto l = g.lock();
    *l = 1;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
}

}  // namespace
