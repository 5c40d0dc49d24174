// The parts of the answer that need no peer: timestamp, JSON shape, WM_CLASS splitting,
// the UTF-8 repair of X titles, and the browser address in the assembled answer.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tracker/text.hpp"
#include "tracker/tracker.hpp"

using namespace brenzo::tracker;
using namespace std::chrono;

TEST(FormatTimestamp, ShortestExactFraction) {
  const sys_time<nanoseconds> base = sys_days{year{2025} / 3 / 7} + hours{9} + minutes{5} + seconds{1};
  const struct {
    nanoseconds extra;
    const char* expected;
  } cases[] = {
      {nanoseconds{0}, "2025-03-07T09:05:01+00:00"},
      {milliseconds{250}, "2025-03-07T09:05:01.250+00:00"},
      {milliseconds{120}, "2025-03-07T09:05:01.120+00:00"},
      {microseconds{250}, "2025-03-07T09:05:01.000250+00:00"},
      {nanoseconds{250}, "2025-03-07T09:05:01.000000250+00:00"},
      {nanoseconds{123456789}, "2025-03-07T09:05:01.123456789+00:00"},
      {nanoseconds{999999000}, "2025-03-07T09:05:01.999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(time_point_cast<system_clock::duration>(base + c.extra)), c.expected);
  }
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
            "2024-02-29T23:59:59+00:00");
}

TEST(ActiveWindowJson, KeysInOrderAndNullUrl) {
  ActiveWindow w{"firefox", "Example - Mozilla Firefox", std::nullopt, "2025-03-07T09:05:01+00:00"};
  EXPECT_EQ(to_json(w).dump(),
            R"({"app_name":"firefox","title":"Example - Mozilla Firefox","url":null,"timestamp":"2025-03-07T09:05:01+00:00"})");
  w.url = "example.com";
  EXPECT_EQ(to_json(w).dump(),
            R"({"app_name":"firefox","title":"Example - Mozilla Firefox","url":"example.com","timestamp":"2025-03-07T09:05:01+00:00"})");
}

TEST(AssembleActiveWindow, AddressOnlyForBrowsersWithATitle) {
  const struct {
    WindowInfo info;
    std::optional<std::string> url;
  } cases[] = {
      {{"Rust docs \u00B7 docs.rs - Mozilla Firefox", "firefox"}, "docs.rs"},
      {{"Pull requests \u00B7 GitHub - Google Chrome", "Google-chrome"}, "github.com"},
      {{"Meeting notes", "firefox"}, std::nullopt},  // a browser, nothing found
      {{"", "firefox"}, std::nullopt},
      {{"GitHub - example.com", "org.gnome.TextEditor"}, std::nullopt},  // not a browser
  };
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (const auto& c : cases) {
    const auto w = assemble_active_window(c.info);
    EXPECT_EQ(w.url, c.url) << c.info.title;
    // The title and name stay exactly as the back-end gave them.
    EXPECT_EQ(w.title, c.info.title);
    EXPECT_EQ(w.app_name, c.info.app_name);
    EXPECT_TRUE(std::regex_match(w.timestamp, stamp)) << w.timestamp;
  }
}

TEST(SplitWmClass, NulSeparatedPartsWithoutEmptyOnes) {
  using V = std::vector<std::string>;
  const struct {
    std::string in;
    V out;
  } cases[] = {
      {std::string("navigator\0Firefox\0", 18), V{"navigator", "Firefox"}},
      {std::string("name\0", 5), V{"name"}},
      {std::string("\0\0", 2), V{}},
      {"", V{}},
      {std::string("a\0\0b", 4), V{"a", "b"}},
      {"single", V{"single"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_wm_class(c.in), c.out);
}

TEST(Utf8Repair, EachIllFormedSequenceBecomesOneReplacement) {
  const std::string r = "\uFFFD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\u20AC", "\u20AC"},
      {"\xE2\x82", r},                // euro sign cut in two
      {"a\xF0\x9F\x98", "a" + r},     // emoji cut after three bytes
      {"\xFF", r},
      {"\xC0\x80", r + r},            // overlong NUL: no valid prefix at all
      {"\xED\xA0\x80", r + r + r},    // a surrogate
      {"\xE2\x82x", r + "x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8Lower, FullMappingIndependentOfTheLocale) {
  EXPECT_EQ(text::to_lower("GITHUB"), "github");
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // one character becomes two
  EXPECT_EQ(text::to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
}
