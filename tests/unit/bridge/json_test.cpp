// The bridge's JSON type: order kept, lookups by index, wide and deep values from outside.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bridge/call.hpp"

namespace {

using brenzo::bridge::Json;

std::string wide_object(size_t keys) {
  std::string s = "{";
  for (size_t i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i * 7919 % keys) + "\":" + std::to_string(i);
  return s + "}";
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, ObjectsKeepTheOrderGiven) {
  const std::string text = R"({"zeta":1,"alpha":{"b":2,"a":[3,{"y":null,"x":true}]},"mid":"m"})";
  const Json j = *brenzo::parse_bounded(text);
  EXPECT_EQ(j.dump(), text);
  Json built = Json::object();
  for (const char* k : {"timestamp", "app_name", "url", "metadata"}) built[k] = k;
  EXPECT_EQ(built.dump(), R"({"timestamp":"timestamp","app_name":"app_name","url":"url","metadata":"metadata"})");
}

// The page's JSON.parse keeps a key where it first appears, with the last value given.
TEST(Json, ADuplicateKeyKeepsItsFirstPlaceAndLastValue) {
  const Json j = *brenzo::parse_bounded(R"({"a":1,"b":2,"a":{"c":3},"d":4,"b":5})");
  EXPECT_EQ(j.dump(), R"({"a":{"c":3},"b":5,"d":4})");
  Json wide = *brenzo::parse_bounded(wide_object(100).insert(1, "\"k42\":\"first\","));
  EXPECT_EQ(wide.size(), 100u);
  EXPECT_EQ(wide.begin().key(), "k42");
  EXPECT_EQ(wide["k42"], 18);  // 18 * 7919 % 100 == 42: the later "k42" of wide_object(100)
}

// Against a plain list of members, through inserts, lookups, overwrites and erases on both
// sides of the size where an object starts to carry an index.
TEST(Json, LookupsMatchAListOfMembersThroughChanges) {
  std::mt19937 rng(7);
  Json j = Json::object();
  std::vector<std::pair<std::string, int>> model;
  auto model_find = [&](const std::string& k) {
    for (size_t i = 0; i < model.size(); ++i) if (model[i].first == k) return static_cast<int>(i);
    return -1;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "key" + std::to_string(rng() % (step < 10000 ? 40 : 3000));
    const int pos = model_find(key);
    switch (rng() % 4) {
      case 0:
      case 1:
        j[key] = step;
        if (pos < 0) model.emplace_back(key, step);
        else model[pos].second = step;
        break;
      case 2:
        EXPECT_EQ(j.erase(key), pos < 0 ? 0u : 1u);
        if (pos >= 0) model.erase(model.begin() + pos);
        break;
      default:
        ASSERT_EQ(j.contains(key), pos >= 0) << key;
        if (pos >= 0) {
          ASSERT_EQ(j.at(key), model[pos].second);
        }
    }
    if (step % 997 == 0) {
      ASSERT_EQ(j.size(), model.size());
      size_t i = 0;
      for (const auto& [k, v] : j.items()) {
        ASSERT_EQ(k, model[i].first);
        ASSERT_EQ(v, model[i].second);
        ++i;
      }
      const Json copy = j;  // a copy carries a working index
      for (const auto& [k, v] : model) ASSERT_EQ(copy.at(k), v);
    }
  }
}

TEST(Json, AWideObjectIsReadWhole) {
  const size_t n = 200000;
  const Json j = *brenzo::parse_bounded(wide_object(n));
  ASSERT_EQ(j.size(), n);
  for (size_t i = 0; i < n; i += 997) EXPECT_EQ(j.at("k" + std::to_string(i * 7919 % n)), i);
  EXPECT_EQ(j.dump(), wide_object(n));
}

struct DepthCase {
  std::string text;
  bool read;
};

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  const std::string refused = "nested deeper than 256 levels";
  const std::vector<DepthCase> cases = {
      {nested(256), true},
      {nested(257), false},
      {"{\"a\":" + nested(255) + "}", true},
      {"{\"a\":" + nested(256) + "}", false},
      {nested(100000), false},
      {std::string(1 << 20, '['), false},  // unclosed, and deep
      {std::string(100000, '{'), false},   // not even a key
  };
  for (const auto& c : cases) {
    auto r = brenzo::parse_bounded(c.text);
    EXPECT_EQ(r.has_value(), c.read) << c.text.size();
    if (!c.read && c.text[0] == '[') {
      EXPECT_EQ(r.error(), refused);
    }
  }
  // A deep value copies, compares and writes within the limit.
  const Json deep = *brenzo::parse_bounded(nested(256));
  EXPECT_EQ(Json(deep).dump(), nested(256));
}

TEST(Json, TextThatIsNotJsonIsAnErrorNotAnException) {
  for (const char* text : {"", "{", "[1e400]", "{\"a\":}", "nul", "\"\\ud800\"x", "[1,]"}) {
    auto r = brenzo::parse_bounded(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
}

// SipHash-2-4 reference outputs for the key 00 01 .. 0f, so the index's keyed hash is the
// real function with the real rounds.
TEST(Json, KeyedHashMatchesTheReference) {
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) k0 |= uint64_t(i) << (8 * i), k1 |= uint64_t(i + 8) << (8 * i);
  unsigned char msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
  using brenzo::indexed_map_detail::siphash;
  EXPECT_EQ((siphash<2, 4>(msg, 0, k0, k1)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(msg, 15, k0, k1)), 0xa129ca6149be45e5ULL);
}

}  // namespace
