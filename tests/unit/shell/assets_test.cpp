/*
 * Checks the embedded asset table against the built frontend directory. Every file on disk must be
 * found under its key and decode to the same bytes, and the table must hold no more entries than
 * there are files. Script hashes must equal the sorted digests of the decoded scripts. Path
 * normalisation removes only the query, the fragment and dot segments, and a lookup of a
 * normalised path finds only keys that are exactly in the table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell/assets.hpp"

namespace sh = brenzo::shell;
namespace fs = std::filesystem;

namespace {

// Reads in binary so the bytes compare exactly with the decoded asset, with no newline
// translation.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetTable, EveryFileOfTheBuildDecodesToItsBytes) {
  const auto& t = sh::embedded_assets();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(BRENZO_FRONTEND_DIST)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The key is the path relative to the build directory with forward slashes and a leading
    // slash, e.g. "assets/a.js" becomes "/assets/a.js".
    const std::string key = "/" + fs::relative(e.path(), BRENZO_FRONTEND_DIST).generic_string();
    const auto* entry = sh::find_asset(t, key);
    ASSERT_NE(entry, nullptr) << key;
    auto plain = sh::decode_asset(*entry);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_EQ(*plain, read(e.path())) << key;
    // The stored form may be at most 15 bytes larger than the plain bytes, e.g. a 1000-byte file
    // may be stored in at most 1015 bytes.
    EXPECT_LT(entry->size, entry->plain_size + 16) << key;
  }
  // Each file on disk was found above, so equal counts also mean the table holds nothing that is
  // not on disk.
  EXPECT_EQ(files, t.count);
  ASSERT_NE(sh::find_asset(t, "/index.html"), nullptr);
}

TEST(AssetTable, ScriptHashesMatchExactlyTheScripts) {
  const auto& t = sh::embedded_assets();
  std::vector<std::string> expected;
  for (size_t i = 0; i < t.count; ++i) {
    if (std::string(t.entries[i].content_type) == "text/javascript") {
      expected.push_back(sh::script_hash(*sh::decode_asset(t.entries[i])));
    }
  }
  // Sorted because the table's list is compared as a whole vector and the order of entries need
  // not match it.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(t.script_hashes, expected);
  EXPECT_FALSE(expected.empty());
  for (const auto& h : t.script_hashes) {
    // 53 characters are the quote and "sha256-" (8), 43 Base64 characters, the padding "=" and the
    // closing quote.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(std::regex_match(h, std::regex(R"('sha256-[A-Za-z0-9+/]{43}=')"))) << h;
  }
}

TEST(AssetTable, DamagedStreamIsReportedNotServed) {
  const unsigned char junk[] = {1, 2, 3, 4, 5, 6, 7};
  sh::AssetEntry e{"/x.js", junk, sizeof junk, "text/javascript", 40};
  // Seven arbitrary bytes must give no value rather than garbage.
  EXPECT_FALSE(sh::decode_asset(e).has_value());
}

TEST(AssetTable, KnownDigest) {
  // SHA-256 of the empty string.
  EXPECT_EQ(sh::script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

struct PathCase {
  const char* in;
  const char* out;
};
class AssetPaths : public ::testing::TestWithParam<PathCase> {};
TEST_P(AssetPaths, NormalisedWithoutTheDisk) { EXPECT_EQ(sh::normalize_asset_path(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Cases, AssetPaths,
                         ::testing::Values(PathCase{"/", "/index.html"}, PathCase{"", "/index.html"},
                                           PathCase{"/index.html?x=1#top", "/index.html"},
                                           PathCase{"/assets/./a.js", "/assets/a.js"},
                                           PathCase{"/assets/x/../a.js", "/assets/a.js"},
                                           PathCase{"/assets/../../../etc/passwd", "/etc/passwd"},
                                           PathCase{"/assets/..", "/index.html"},
                                           // Only dot segments go: every other character is part of the key.
                                           PathCase{"/index.html/", "/index.html/"},
                                           PathCase{"/index.html/.", "/index.html/"},
                                           PathCase{"//assets//a.css", "//assets//a.css"},
                                           PathCase{"/assets/", "/assets/"}));

// What the scheme serves: a request path is found only when its key is in the table.
TEST(AssetTable, OnlyPathsOfTheTableAreFound) {
  const auto& t = sh::embedded_assets();
  ASSERT_GT(t.count, 0u);
  // Any entry's key serves as a path that is known to be present.
  const std::string script = t.entries[0].key;
  struct Case {
    std::string path;
    bool found;
  };
  // Trailing or doubled slashes, a different case, a missing letter and a percent-encoded dot all
  // miss, because normalisation keeps them and lookup is exact.
  const Case cases[] = {
      {"/", true}, {"/index.html", true}, {"/index.html?v=2", true}, {"/assets/../index.html", true},
      {script, true}, {"/index.html/", false}, {"/index.html//", false}, {"//index.html", false},
      {"/index.html/.", false}, {script + "/", false}, {"/INDEX.HTML", false}, {"/index.htm", false},
      {"/etc/passwd", false}, {"/assets", false}, {"/assets/", false}, {"/index%2ehtml", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh::find_asset(t, sh::normalize_asset_path(c.path)) != nullptr, c.found) << c.path;
  }
}

}  // namespace
