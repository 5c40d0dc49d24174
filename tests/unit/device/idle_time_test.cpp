#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "device/device.hpp"

namespace fs = std::filesystem;
using brenzo::device::get_idle_time;
using brenzo::device::idle_seconds_from_output;

namespace {

TEST(DeviceIdleParse, OutputTable) {
  struct Case { const char* out; uint32_t seconds; };
  const Case cases[] = {
      {"1500\n", 1},
      {"999", 0},
      {"+2000", 2},
      {"  \t 65000 \r\n", 65},
      {"0", 0},
      {"-1000", 0},
      {"1.5", 0},
      {"1500ms", 0},
      {"15 00", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"++1000", 0},
      {"abc", 0},
      {"\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90", 0},  // full-width digits are not ASCII digits
      {"1000\xff", 0},                                          // an invalid byte next to the number
      {"18446744073709551615", 4294967295u},                     // u64 max, clamped
      {"18446744073709551616", 0},                               // above u64
      {"4294967295999", 4294967295u},
      {"4294967296000", 4294967295u},
      {"4294967294999", 4294967294u},
      {"\xE2\x80\x83" "3000\xC2\xA0", 3},                        // Unicode blanks around
  };
  for (const auto& c : cases) EXPECT_EQ(idle_seconds_from_output(c.out), c.seconds) << '"' << c.out << '"';
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) { (void)e; ++n; }
  return n;
}

bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Puts the fake xprintidle first on PATH and clears its knobs; everything is put back afterwards.
class DeviceIdleFake : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(BRENZO_DEVICE_FIXTURES) + ":" + saved_path_).c_str(), 1);
    for (const char* n : {"DEVICE_FAKE_OUTPUT", "DEVICE_FAKE_STATUS", "DEVICE_FAKE_HANG"}) ::unsetenv(n);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* n : {"DEVICE_FAKE_OUTPUT", "DEVICE_FAKE_STATUS", "DEVICE_FAKE_HANG"}) ::unsetenv(n);
  }
  std::string saved_path_;
};

TEST_F(DeviceIdleFake, AnswersWhatTheProgramPrints) {
  struct Case { const char* out; const char* status; uint32_t seconds; };
  const Case cases[] = {
      {"1500\\n", "0", 1},
      {"+2000", "0", 2},
      {"86400000\\n", "0", 86400},
      {"1500\\n", "1", 0},   // a number, but a failing status
      {"", "0", 0},          // no output at all
      {"12 seconds", "0", 0},
  };
  for (const auto& c : cases) {
    ::setenv("DEVICE_FAKE_OUTPUT", c.out, 1);
    ::setenv("DEVICE_FAKE_STATUS", c.status, 1);
    EXPECT_EQ(get_idle_time(), c.seconds) << c.out << " status " << c.status;
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(DeviceIdleFake, ProgramEndedBySignalAnswersZero) {
  // The shell kills itself after printing a valid number.
  auto dir = fs::temp_directory_path() / ("device-idle-signal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "xprintidle");
    f << "#!/bin/sh\necho 5000\nkill -9 $$\n";
  }
  fs::permissions(dir / "xprintidle", fs::perms::owner_all);
  ::setenv("PATH", (dir.string() + ":" + saved_path_).c_str(), 1);
  EXPECT_EQ(get_idle_time(), 0u);
  fs::remove_all(dir);
  EXPECT_TRUE(no_children_left());
}

TEST_F(DeviceIdleFake, MissingProgramAnswersZero) {
  ::setenv("PATH", "/nonexistent-dir-for-idle-test", 1);
  EXPECT_EQ(get_idle_time(), 0u);
  EXPECT_TRUE(no_children_left());
}

TEST_F(DeviceIdleFake, HangingProgramIsKilledReapedAndAnswersZero) {
  auto pids_file = fs::temp_directory_path() / ("device-idle-hang-" + std::to_string(::getpid()));
  ::setenv("DEVICE_FAKE_HANG", pids_file.c_str(), 1);
  std::size_t fds_before = open_fd_count();

  // A short bound keeps the test quick; the default bound is the same code path.
  EXPECT_EQ(get_idle_time(std::chrono::milliseconds(300)), 0u);

  EXPECT_TRUE(no_children_left()) << "the helper was not reaped";
  EXPECT_EQ(open_fd_count(), fds_before) << "descriptors leaked";

  // The helper's own child (which held the output pipe) went down with it.
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids_file) >> shell >> sleeper;
  fs::remove(pids_file);
  ASSERT_GT(sleeper, 0) << "the fake never started";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {  // bounded: up to ~10 s for init to reap the orphan
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the helper's child " << sleeper << " still runs";
}

TEST_F(DeviceIdleFake, RepeatedCallsLeakNothing) {
  ::setenv("DEVICE_FAKE_OUTPUT", "3000\\n", 1);
  std::size_t fds_before = open_fd_count();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get_idle_time(), 3u);
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
