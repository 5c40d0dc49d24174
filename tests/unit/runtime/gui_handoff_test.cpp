// The hand-off to the GUI thread: work posted from another thread runs on the thread that runs
// the default main context, never on the poster's own thread, even before the loop has started.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"

namespace brenzo::runtime {
namespace {

// Runs the default context until done is set; bounded, so a lost hand-off fails instead of hanging.
bool iterate_until(const std::atomic<bool>& done) {
  for (int i = 0; i < 10000 && !done.load(); ++i) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return done.load();
}

TEST(GuiHandoff, WorkPostedBeforeTheLoopRunsWaitsForTheLoopsThread) {
  std::atomic<bool> ran{false};
  std::optional<std::thread::id> ran_on;
  std::thread poster([&] {
    post_to_gui([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  const std::thread::id poster_id = poster.get_id();
  poster.join();
  EXPECT_FALSE(ran.load()) << "ran on the posting thread, beside the GUI thread";
  ASSERT_TRUE(iterate_until(ran)) << "the posted work never reached the main context";
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(ran_on, poster_id);
}

TEST(GuiHandoff, WorkPostedFromTheLoopsOwnDispatchRunsAtOnce) {
  std::atomic<bool> outer_done{false};
  bool inner_ran_inside = false;
  std::thread poster([&] {
    post_to_gui([&] {
      bool inner = false;
      post_to_gui([&] { inner = true; });
      inner_ran_inside = inner;
      outer_done = true;
    });
  });
  poster.join();
  ASSERT_TRUE(iterate_until(outer_done));
  EXPECT_TRUE(inner_ran_inside);
}

}  // namespace
}  // namespace brenzo::runtime
