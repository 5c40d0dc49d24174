/*
 * Checks that activity_event_from_json reads an event from either a JSON object or a seven-element
 * array, and that activity_event_to_json writes it back in one fixed member order with null for
 * absent optional fields. Each read case either compares the rewritten record text or the exact
 * error text of a rejection. A second test builds events from awkward strings and checks that
 * activity_events_to_json_text produces byte for byte what the JSON library's own dump gives.
 */
#include <gtest/gtest.h>

#include "state/activity_event.hpp"

using brenzo::state::activity_event_from_json;
using brenzo::state::activity_event_to_json;
using Json = brenzo::state::Json;

namespace {

// One input text and either the expected rewritten record or the expected error; ok picks which of
// the two comparisons runs.
struct ReadCase {
  const char* input;
  const char* expected;  // the written record, or the reader's error text
  bool ok;
};

class ActivityEventRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ActivityEventRead, ReadsOrRejects) {
  const auto& c = GetParam();
  // Every input is valid JSON text, so a failure here comes from the event reader and not from the
  // parse.
  auto r = activity_event_from_json(Json::parse(c.input));
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    // Comparing dump() text also checks member order: the writer always emits event_type,
    // app_name, window_title, url, duration_seconds, timestamp, metadata, whatever order the input
    // used.
    EXPECT_EQ(activity_event_to_json(*r).dump(), c.expected);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Accepted cases show that an unknown member such as x is dropped, that metadata false is kept
// rather than treated as absent, that 4294967295 fits the u32 duration while 4294967296 and -1 do
// not, and that metadata keeps its own key order.
INSTANTIATE_TEST_SUITE_P(
    Forms, ActivityEventRead,
    ::testing::Values(
        ReadCase{R"({"timestamp":"t","window_title":"w","app_name":"a","event_type":"e"})",
                 R"({"event_type":"e","app_name":"a","window_title":"w","url":null,"duration_seconds":null,"timestamp":"t","metadata":null})",
                 true},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w","timestamp":"t","metadata":false,"x":1})",
                 R"({"event_type":"e","app_name":"a","window_title":"w","url":null,"duration_seconds":null,"timestamp":"t","metadata":false})",
                 true},
        ReadCase{R"({"event_type":"","app_name":"","window_title":"","timestamp":"","url":"u","duration_seconds":4294967295,"metadata":{"z":1,"a":[2]}})",
                 R"({"event_type":"","app_name":"","window_title":"","url":"u","duration_seconds":4294967295,"timestamp":"","metadata":{"z":1,"a":[2]}})",
                 true},
        ReadCase{R"(["e","a","w",null,0,"t",null])",
                 R"({"event_type":"e","app_name":"a","window_title":"w","url":null,"duration_seconds":0,"timestamp":"t","metadata":null})",
                 true},
        // Required fields are checked in field order once every member converted.
        ReadCase{R"({"app_name":"a","window_title":"w"})", "missing field `event_type`", false},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w"})", "missing field `timestamp`", false},
        // Members are examined in byte order of their keys: app_name fails before url.
        ReadCase{R"({"url":5,"app_name":null})", "invalid type: null, expected a string", false},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w","timestamp":"t","duration_seconds":-1})",
                 "invalid value: integer `-1`, expected u32", false},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w","timestamp":"t","duration_seconds":2.5})",
                 "invalid type: floating point `2.5`, expected u32", false},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w","timestamp":"t","duration_seconds":"10"})",
                 "invalid type: string \"10\", expected u32", false},
        ReadCase{R"({"event_type":"e","app_name":"a","window_title":"w","timestamp":"t","duration_seconds":4294967296})",
                 "invalid value: integer `4294967296`, expected u32", false},
        ReadCase{R"(["e","a","w",null,0,"t"])", "invalid length 6, expected struct ActivityEvent with 7 elements", false},
        ReadCase{R"(["e","a","w",null,0,"t",null,1])", "invalid length 8, expected fewer elements in array", false},
        ReadCase{R"("event")", "invalid type: string \"event\", expected struct ActivityEvent", false},
        ReadCase{R"(null)", "invalid type: null, expected struct ActivityEvent", false}));

}  // namespace

namespace {

// The drained answer is written directly; it must read exactly as the JSON library writes it.
TEST(ActivityEventText, MatchesTheLibrarysWritingForAwkwardText) {
  // The explicit length 8 keeps the embedded NUL, which the literal alone would cut off. The later
  // texts carry bytes that are not valid UTF-8, so the writer's handling of bad input is compared
  // too.
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and backslash \\", "tab\tnew\nline\rcr\b\f", std::string("nul\0byte", 8),
      "\x01\x1f\x7f", "ünïcødé — 日本語 🎉", "\xED\xA0\x80 surrogate bytes", "cut \xE2\x82", "\xC0\xAF overlong",
      "\xF4\x90\x80\x80 beyond"};
  std::vector<brenzo::state::ActivityEvent> events;
  // Each event takes three consecutive texts, so every text lands in each string field once. The
  // i%2, i%3 and i%4 tests vary which optional fields are set; for example, i=1 gets url texts[4],
  // duration 1000 and the object metadata.
  for (size_t i = 0; i < texts.size(); ++i) {
    brenzo::state::ActivityEvent e;
    e.event_type = texts[i];
    e.app_name = texts[(i + 1) % texts.size()];
    e.window_title = texts[(i + 2) % texts.size()];
    if (i % 2) e.url = texts[(i + 3) % texts.size()];
    if (i % 3) e.duration_seconds = static_cast<uint32_t>(i * 1000);
    e.timestamp = "2026-12-13T10:00:00Z";
    if (i % 4 == 1) e.metadata = Json::parse(R"({"z":[1,2.5,"x"],"a":{"b":null}})");
    if (i % 4 == 2) e.metadata = Json(false);
    events.push_back(e);
  }
  Json reference = Json::array();
  for (const auto& e : events) reference.push_back(activity_event_to_json(e));
  // The reference is compact, leaves non-ASCII unescaped, and replaces invalid UTF-8 instead of
  // throwing, which is the form the direct writer has to match.
  EXPECT_EQ(brenzo::state::activity_events_to_json_text(events),
            reference.dump(-1, ' ', false, Json::error_handler_t::replace));
  // An empty list still writes an array, not an empty string.
  EXPECT_EQ(brenzo::state::activity_events_to_json_text({}), "[]");
}

}  // namespace
