// The address rule of the open command and the view's links: the same set of addresses as the
// pattern it replaces, and an answer for an address of any length.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "shell/address_rule.hpp"

namespace {

using brenzo::shell::openable_address;

// The pattern as the standard library's ECMAScript matcher reads it. Here only on short test
// strings: its matcher recurses once per character, which is why the agent no longer uses it.
bool pattern_accepts(const std::string& s) {
  static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(s, allowed);
}

// Every prefix the pattern knows, cut short or bent, then every tail of up to three characters
// from an alphabet with word characters, line terminators, NUL, a byte of UTF-8 and punctuation.
TEST(AddressRule, AcceptsExactlyWhatThePatternFound) {
  const std::vector<std::string> heads = {"", "mailto:", "tel:", "http://", "https://", "mailto", "tel", "http:/",
                                          "https:/", "htp://", "httpss://", "ftp://", "Mailto:", "HTTPS://",
                                          " https://", "xhttps://", "https:///", "tel:+"};
  const std::string alphabet{'a', 'Z', '0', '_', '-', '.', '/', ':', ' ', '\n', '\r', '\t', '\0', '\xc3', '\xa9', '+'};
  std::vector<std::string> tails{""};
  for (int len = 1; len <= 3; ++len) {
    const size_t from = tails.size();
    for (size_t i = 0; i < from; ++i) {
      if (tails[i].size() != static_cast<size_t>(len - 1)) continue;
      for (char c : alphabet) tails.push_back(tails[i] + c);
    }
  }
  size_t accepted = 0;
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      const std::string s = head + tail;
      ASSERT_EQ(openable_address(s), pattern_accepts(s)) << testing::PrintToString(s);
      accepted += pattern_accepts(s);
    }
  }
  EXPECT_GT(accepted, 1000u);  // the table holds both answers in number
}

TEST(AddressRule, AgreesWithThePatternOnRandomAddresses) {
  std::mt19937 rng(1234);
  const std::vector<std::string> heads = {"https://", "http://", "mailto:", "tel:", "https:", ""};
  for (int i = 0; i < 20000; ++i) {
    std::string s = heads[rng() % heads.size()];
    const size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) s += static_cast<char>(rng() % 5 == 0 ? "\n\r\0 _"[rng() % 5] : 32 + rng() % 95);
    ASSERT_EQ(openable_address(s), pattern_accepts(s)) << testing::PrintToString(s);
  }
}

// A server may send a release address of any length: each is answered, never a crash.
TEST(AddressRule, LongAddressesAreAnswered) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://releases.example.com/" + std::string(60000, 'a'), true},
      {"https://" + std::string(1 << 20, 'a'), true},
      {"https://a" + std::string(1 << 20, '\n'), false},
      {"mailto:x" + std::string(1 << 20, '%'), true},
      {std::string(1 << 20, 'h'), false},
      {"javascript:" + std::string(1 << 20, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_address(c.address), c.accepted) << c.address.substr(0, 20);
}

}  // namespace
