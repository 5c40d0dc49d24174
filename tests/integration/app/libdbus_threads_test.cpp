// Start-up prepares libdbus before any thread uses it: two threads that then open the session bus
// the way the KDE window query does, at the same moment, make their first libdbus calls without
// racing. Built with ThreadSanitizer, which ends the test on a race (halt_on_error).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "app/process_setup.hpp"
#include "tracker/session_bus.hpp"

namespace {

TEST(LibdbusThreads, TwoFirstCallsAtOnceAfterStartUpsPreparation) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs on the suite's session bus";
  brenzo::app::prepare_process_libraries();
  std::latch ready(2);
  std::string outcome[2];
  auto query = [&](int i) {
    ready.arrive_and_wait();
    auto bus = brenzo::tracker::open_session_bus(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    outcome[i] = bus ? "open" : bus.error();
  };
  std::thread a(query, 0), b(query, 1);
  a.join();
  b.join();
  EXPECT_EQ(outcome[0], "open");
  EXPECT_EQ(outcome[1], "open");
}

}  // namespace
