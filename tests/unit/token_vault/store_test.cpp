// The key-value store files shared by the page and the native side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../support/vault_test_util.hpp"
#include "shell/plugins/store.hpp"
#include "store_commands_fixture.hpp"

namespace brenzo::plugins::store {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::read_text;
using brenzo::testing::TempDir;
using brenzo::testing::write_text;

// Waits (at most 5 s) until the file holds the expected text.
bool wait_for_content(const fs::path& file, const std::string& expected) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(file) && read_text(file) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StoreFile, SaveWritesPrettyJsonWithTwoSpaceIndentInAPrivateFile) {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "com.brenzo.desktop-agent";
  StoreCollection stores(dir);
  auto opened = stores.load("agent-config.json");
  ASSERT_TRUE(opened) << opened.error();
  auto& store = *opened->second;
  store.set("themeMode", "dark");
  store.set("session", Json::parse(R"({"agentId":"a1","tags":[1,2]})"));
  ASSERT_TRUE(store.save());

  EXPECT_EQ(read_text(dir / "agent-config.json"),
            "{\n  \"themeMode\": \"dark\",\n  \"session\": {\n    \"agentId\": \"a1\",\n    \"tags\": [\n      1,\n"
            "      2\n    ]\n  }\n}");
  struct stat file_st{}, dir_st{};
  ASSERT_EQ(::stat((dir / "agent-config.json").c_str(), &file_st), 0);
  ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// The autosave that a change scheduled does not write the file again once an explicit save
// has written that change: a second write behind the caller's back raced the caller's own
// look at the folder (a temporary file beside the store) and rewrote a file already on disk.
TEST(StoreFile, AnExplicitSaveLeavesTheAutosaveNothingToWrite) {
  TempDir tmp;
  fs::path dir = tmp.path() / "app";
  StoreCollection stores(dir);
  auto opened = stores.load("agent-config.json");
  ASSERT_TRUE(opened) << opened.error();
  auto& store = *opened->second;
  ASSERT_TRUE(store.set("themeMode", "dark"));
  ASSERT_TRUE(store.save());
  struct stat before{};
  ASSERT_EQ(::stat((dir / "agent-config.json").c_str(), &before), 0);
  // Well past the autosave's delay: each write renames a new file into place.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  struct stat after{};
  ASSERT_EQ(::stat((dir / "agent-config.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the autosave wrote the saved content a second time";
}

TEST(StoreFile, OpeningAMissingFileGivesAnEmptyStoreAndWritesNothing) {
  TempDir tmp;
  StoreCollection stores(tmp.path() / "app");
  auto opened = stores.load("agent-config.json");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->second->length(), 0u);
  EXPECT_FALSE(opened->second->get("session"));
  EXPECT_FALSE(fs::exists(tmp.path() / "app"));
}

TEST(StoreFile, AChangeIsWrittenWithoutAnExplicitSave) {
  TempDir tmp;
  StoreCollection stores(tmp.path());
  auto opened = stores.load("s.json");
  ASSERT_TRUE(opened);
  opened->second->set("lastLogin", "x@example.com");
  EXPECT_TRUE(wait_for_content(tmp.path() / "s.json", "{\n  \"lastLogin\": \"x@example.com\"\n}"));
}

TEST(StoreFile, PendingChangesAreWrittenWhenTheCollectionEnds) {
  TempDir tmp;
  {
    StoreCollection stores(tmp.path());
    auto opened = stores.load("s.json");
    ASSERT_TRUE(opened);
    opened->second->set("k", 1);
  }
  EXPECT_EQ(read_text(tmp.path() / "s.json"), "{\n  \"k\": 1\n}");
}

TEST(StoreFile, LoadingAgainRereadsTheFileButKeepsUnsavedChanges) {
  TempDir tmp;
  StoreCollection stores(tmp.path());
  auto first = stores.load("s.json");
  ASSERT_TRUE(first);
  first->second->set("a", 1);
  ASSERT_TRUE(first->second->save());

  // Another writer changes the file: a new load sees it, under the same id.
  write_text(tmp.path() / "s.json", R"({"a": 2, "b": true})");
  auto second = stores.load("s.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, first->first);
  EXPECT_EQ(second->second->get("a"), Json(2));

  // A change not yet written goes to disk instead of being dropped by the re-read.
  second->second->set("c", "kept");
  auto third = stores.load("s.json");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->second->get("c"), Json("kept"));
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "s.json")).value("c", ""), "kept");
}

TEST(StoreFile, ReloadDropsUnsavedChanges) {
  TempDir tmp;
  write_text(tmp.path() / "s.json", R"({"a": 1})");
  StoreCollection stores(tmp.path());
  auto opened = stores.load("s.json");
  ASSERT_TRUE(opened);
  opened->second->set("a", 5);
  ASSERT_TRUE(opened->second->reload());
  EXPECT_EQ(opened->second->get("a"), Json(1));
}

TEST(StoreFile, AReaderNeverSeesAPartlyWrittenFile) {
  TempDir tmp;
  StoreCollection stores(tmp.path());
  auto opened = stores.load("s.json");
  ASSERT_TRUE(opened);
  auto& store = *opened->second;
  store.set("blob", std::string(200000, 'a'));
  ASSERT_TRUE(store.save());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = read_text(tmp.path() / "s.json");
      ++reads;
      auto parsed = Json::parse(text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) ++bad;
    }
  });
  for (int i = 0; i < 60; ++i) {
    store.set("blob", std::string(200000 + static_cast<size_t>(i) * 1000, static_cast<char>('b' + i % 20)));
    ASSERT_TRUE(store.save());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(StoreFile, TheDataDirectoryFollowsXdgDataHomeOrHome) {
  auto saved = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  };
  auto old_xdg = saved("XDG_DATA_HOME"), old_home = saved("HOME");
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data/x", "/data/x/com.brenzo.desktop-agent"},
      {"relative/x", "/home/u/.local/share/com.brenzo.desktop-agent"},  // not absolute: ignored
      {"", "/home/u/.local/share/com.brenzo.desktop-agent"},
      {std::nullopt, "/home/u/.local/share/com.brenzo.desktop-agent"},
  };
  put("HOME", std::string("/home/u"));
  for (const auto& c : cases) {
    put("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(app_data_dir(), c.expected) << c.xdg.value_or("<unset>");
  }
  put("XDG_DATA_HOME", old_xdg);
  put("HOME", old_home);
}

// ---- The bridge commands ----

TEST_F(StoreCommands, EveryCommandIsAnsweredWithinTheCall) {
  ASSERT_EQ(table_.size(), 14u);
  for (auto& def : table_) EXPECT_EQ(def.runs, bridge::RunsOn::Call) << def.name;
}

TEST_F(StoreCommands, KeyValueOperationsAnswerTheStoresContent) {
  uint32_t rid = load("agent-config.json");
  EXPECT_EQ(call("load", {{"path", "agent-config.json"}, {"options", Json::object()}}).value(), Json(rid));
  EXPECT_EQ(call("get_store", {{"path", "agent-config.json"}}).value(), Json(rid));
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}).value(), Json(nullptr));

  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "themeMode"}}).value(), Json::parse("[null,false]"));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "themeMode"}, {"value", "dark"}}).value(), Json(nullptr));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "session"}, {"value", {{"agentId", "a"}}}}).value(), Json(nullptr));
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "nothing"}, {"value", nullptr}}).value(), Json(nullptr));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "themeMode"}}).value(), Json::parse(R"(["dark",true])"));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "nothing"}}).value(), Json::parse("[null,true]"));
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "session"}}).value(), Json(true));
  EXPECT_EQ(call("keys", {{"rid", rid}}).value(), Json::parse(R"(["themeMode","session","nothing"])"));
  EXPECT_EQ(call("values", {{"rid", rid}}).value(), Json::parse(R"(["dark",{"agentId":"a"},null])"));
  EXPECT_EQ(call("entries", {{"rid", rid}}).value(),
            Json::parse(R"([["themeMode","dark"],["session",{"agentId":"a"}],["nothing",null]])"));
  EXPECT_EQ(call("length", {{"rid", rid}}).value(), Json(3));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "nothing"}}).value(), Json(true));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "nothing"}}).value(), Json(false));
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "nothing"}}).value(), Json(false));

  EXPECT_EQ(call("save", {{"rid", rid}}).value(), Json(nullptr));
  EXPECT_EQ(Json::parse(read_text(tmp_.path() / "agent-config.json")),
            Json::parse(R"({"themeMode":"dark","session":{"agentId":"a"}})"));

  EXPECT_EQ(call("clear", {{"rid", rid}}).value(), Json(nullptr));
  EXPECT_EQ(call("length", {{"rid", rid}}).value(), Json(0));
  EXPECT_EQ(call("reload", {{"rid", rid}}).value(), Json(nullptr));  // back to what the file holds
  EXPECT_EQ(call("length", {{"rid", rid}}).value(), Json(2));
  EXPECT_EQ(call("reset", {{"rid", rid}}).value(), Json(nullptr));
  EXPECT_EQ(call("keys", {{"rid", rid}}).value(), Json::array());
}

TEST_F(StoreCommands, TwoFilesGetTwoIds) {
  uint32_t a = load("a.json");
  uint32_t b = load("b.json");
  EXPECT_NE(a, b);
  ASSERT_TRUE(call("set", {{"rid", a}, {"key", "k"}, {"value", 1}}));
  EXPECT_EQ(call("has", {{"rid", b}, {"key", "k"}}).value(), Json(false));
}

TEST_F(StoreCommands, BadCallsAreAnsweredWithAClearError) {
  uint32_t rid = load("s.json");
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"get", {{"rid", 999u}, {"key", "k"}}, "no store is open with resource id 999"},
      {"save", {{"rid", 999u}}, "no store is open with resource id 999"},
      {"get", {{"key", "k"}},
       "invalid args `rid` for command `plugin:store|get`: command plugin:store|get missing required key rid"},
      {"length", {{"rid", "1"}},
       "invalid args `rid` for command `plugin:store|length`: invalid type: string \"1\", expected u32"},
      {"get", {{"rid", rid}},
       "invalid args `key` for command `plugin:store|get`: command plugin:store|get missing required key key"},
      {"set", {{"rid", rid}, {"key", "k"}},
       "invalid args `value` for command `plugin:store|set`: command plugin:store|set missing required key value"},
      {"load", {{"path", 5}},
       "invalid args `path` for command `plugin:store|load`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto escape = call("load", {{"path", "../escape.json"}});
  ASSERT_FALSE(escape);
  EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "escape.json"));
  EXPECT_EQ(call("length", {{"rid", rid}}).value(), Json(0));  // nothing changed by the bad calls
}

}  // namespace
}  // namespace brenzo::plugins::store
