// The real xprintidle against a private Xvfb (DISPLAY is set by tests/support/private_xvfb.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "device/device.hpp"

namespace {

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

TEST(DeviceIdleXvfb, RealXprintidleCountsUpAndInputResetsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  ASSERT_TRUE(run("xdotool mousemove 10 10"));

  // xprintidle itself answers a plain number of milliseconds under this server.
  auto probe = brenzo::device::run_probe("xprintidle", std::chrono::seconds(5));
  ASSERT_TRUE(probe.ran_ok);
  EXPECT_LT(brenzo::device::idle_seconds_from_output(probe.stdout_text), 2u) << probe.stdout_text;

  // With no input the idle time counts up past two seconds (bounded number of looks).
  uint32_t away = 0;
  for (int attempt = 0; attempt < 4 && away < 2; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500 + 1000 * attempt));
    away = brenzo::device::get_idle_time();
  }
  EXPECT_GE(away, 2u) << "idle time never counted up";
  EXPECT_LT(away, 60u);

  ASSERT_TRUE(run("xdotool mousemove 200 150"));
  uint32_t back = brenzo::device::get_idle_time();
  EXPECT_LT(back, away) << "pointer motion did not reset the idle time";
}

}  // namespace
