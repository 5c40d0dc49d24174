#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "device/device.hpp"

namespace fs = std::filesystem;
using brenzo::device::choose_hostname;
using brenzo::device::first_chars;
using brenzo::device::get_device_info;
using brenzo::device::trim_unicode_whitespace;

namespace {

// Sets or clears the two host name variables for one test and puts them back afterwards.
class DeviceInfoEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"COMPUTERNAME", "HOSTNAME"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    dir_ = fs::temp_directory_path() / ("device-info-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1); else ::unsetenv(n.c_str());
    }
    fs::remove_all(dir_);
  }
  std::string write_file(const std::string& content) {
    auto p = dir_ / "hostname";
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string missing_file() const { return (dir_ / "absent").string(); }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path dir_;
};

TEST_F(DeviceInfoEnv, HostnameVariableIsTrimmedOfBlanksAndLineBreak) {
  ::setenv("HOSTNAME", "  build-box-7 \n", 1);
  auto info = get_device_info(write_file("from-file\n").c_str());
  EXPECT_EQ(info.hostname, "build-box-7");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "x86_64");
}

TEST_F(DeviceInfoEnv, ComputernameComesFirst) {
  ::setenv("COMPUTERNAME", "WIN-NAME", 1);
  ::setenv("HOSTNAME", "unix-name", 1);
  EXPECT_EQ(get_device_info(missing_file().c_str()).hostname, "WIN-NAME");
}

TEST_F(DeviceInfoEnv, BlankComputernameFallsThroughToHostname) {
  ::setenv("COMPUTERNAME", " \t\n ", 1);
  ::setenv("HOSTNAME", "second", 1);
  EXPECT_EQ(get_device_info(missing_file().c_str()).hostname, "second");
}

TEST_F(DeviceInfoEnv, InvalidUtf8VariableFallsThroughToFile) {
  ::setenv("HOSTNAME", "bad\xff" "name", 1);
  EXPECT_EQ(get_device_info(write_file("\t file-host \r\n").c_str()).hostname, "file-host");
}

TEST_F(DeviceInfoEnv, FileThatYieldsNothingGivesFallback) {
  struct Case { const char* label; std::optional<std::string> content; };
  for (const auto& c : {Case{"empty", std::string()}, Case{"blank", std::string(" \n\n")},
                        Case{"not utf-8", std::string("host\xc3")}, Case{"missing", std::nullopt}}) {
    std::string path = c.content ? write_file(*c.content) : missing_file();
    EXPECT_EQ(get_device_info(path.c_str()).hostname, "desktop-agent") << c.label;
  }
}

// A file that opens but cannot be read yields nothing: the fallback, never an error.
TEST_F(DeviceInfoEnv, FileThatCannotBeReadGivesFallback) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case { const char* label; std::string path; };
  const Case cases[] = {
      {"a directory", dir_.string()},
      {"an I/O error (EIO at offset 0)", "/proc/self/mem"},
      {"a FIFO with no writer", fifo.string()},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_NO_THROW(name = get_device_info(c.path.c_str()).hostname) << c.label;
    EXPECT_EQ(name, "desktop-agent") << c.label;
  }
  // The variables still come first.
  ::setenv("HOSTNAME", "from-variable", 1);
  EXPECT_EQ(get_device_info(dir_.c_str()).hostname, "from-variable");
}

TEST_F(DeviceInfoEnv, RealEtcHostnameIsReadWhenVariablesAreUnset) {
  std::ifstream in("/etc/hostname");
  if (!in) GTEST_SKIP() << "no /etc/hostname here";
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto expected = brenzo::device::name_from_source(content).value_or("desktop-agent");
  EXPECT_EQ(get_device_info().hostname, expected);
}

TEST(DeviceHostname, LongNamesKeepTheirFirst255Characters) {
  std::string ascii300(300, 'a');
  EXPECT_EQ(choose_hostname(std::nullopt, ascii300, std::nullopt), std::string(255, 'a'));

  // 254 ASCII characters and a final four-byte character: 255 characters, 258 bytes, kept whole.
  std::string multi = std::string(254, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(choose_hostname(multi, std::nullopt, std::nullopt), multi);

  // 256 two-byte characters: cut after the 255th, on a character boundary.
  std::string twobyte;
  for (int i = 0; i < 256; ++i) twobyte += "\xC3\xA9";
  auto got = choose_hostname(std::nullopt, std::nullopt, twobyte);
  EXPECT_EQ(got.size(), 510u);
  EXPECT_TRUE(brenzo::device::is_valid_utf8(got));
}

TEST(DeviceHostname, TrimsUnicodeWhiteSpaceButNotOtherCharacters) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"\xE2\x80\x83host\xE3\x80\x80", "host"},         // em space, ideographic space
      {"\xC2\xA0\xC2\x85host\xE2\x80\xA8", "host"},     // no-break space, NEL, line separator
      {"\xE2\x80\x8Bhost", "\xE2\x80\x8Bhost"},         // zero-width space is not White_Space
      {"a b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(DeviceHostname, Utf8Validation) {
  struct Case { std::string text; bool valid; };
  const Case cases[] = {
      {"plain", true}, {"\xC3\xA9", true}, {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(brenzo::device::is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
}

}  // namespace
