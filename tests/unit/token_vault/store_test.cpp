// The key-value store files shared by the page and the native side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../support/vault_test_util.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_file.hpp"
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

// A wide value (a server's setting of 100,000 keys) is kept, written back as the answer and
// freed by the store's calls, so none of that may happen on the thread that hands the call over:
// in the agent that is the GUI thread.
TEST_F(StoreCommands, EveryCallIsAnsweredOffTheThreadThatHandsItOver) {
  ASSERT_EQ(table_.size(), 14u);
  Json wide = Json::object();
  for (int i = 0; i < 100000; ++i) wide["k" + std::to_string(i)] = i % 10;
  const uint32_t rid = load("agent-config.json");
  const std::pair<const char*, Json> calls[] = {
      {"load", {{"path", "agent-config.json"}}},
      {"get_store", {{"path", "agent-config.json"}}},
      {"set", {{"rid", rid}, {"key", "settings"}, {"value", std::move(wide)}}},
      {"get", {{"rid", rid}, {"key", "settings"}}},
      {"has", {{"rid", rid}, {"key", "settings"}}},
      {"keys", {{"rid", rid}}},
      {"values", {{"rid", rid}}},
      {"entries", {{"rid", rid}}},
      {"length", {{"rid", rid}}},
      {"save", {{"rid", rid}}},
      {"delete", {{"rid", rid}, {"key", "settings"}}},
      {"clear", {{"rid", rid}}},
      {"reset", {{"rid", rid}}},
      {"reload", {{"rid", rid}}},
      {"get", {{"rid", 999u}, {"key", "k"}}},  // a failure too
  };
  for (const auto& [cmd, args] : calls) {
    auto resolver = start(cmd, args);
    ASSERT_TRUE(resolver->wait()) << cmd << ": no answer";
    EXPECT_NE(resolver->answered_on(), std::this_thread::get_id()) << cmd << " was answered within the call";
  }
}

// The page does not wait for one answer before its next call (a set, then at once a get of the
// same key): the calls take effect in the order in which they were made, whatever their sizes.
TEST_F(StoreCommands, ABurstOfCallsNotWaitedForTakesEffectInOrder) {
  const uint32_t rid = load("s.json");
  auto value = [](int i) {
    Json v = Json::object();
    // Every fifth value is wide, so it takes far longer to keep than the calls around it.
    const int width = i % 5 == 0 ? 20000 : 1;
    for (int k = 0; k < width; ++k) v["k" + std::to_string(k)] = i;
    return v;
  };
  struct Pending {
    std::string what;
    std::shared_ptr<testing::CapturingResolver> resolver;
    Json expected;
  };
  std::vector<Pending> burst;
  Json last = nullptr;  // the key's value as the calls so far leave it
  for (int i = 0; i <= 60; ++i) {
    const std::string n = std::to_string(i);
    burst.push_back({"set " + n, start("set", {{"rid", rid}, {"key", "k"}, {"value", value(i)}}), nullptr});
    last = value(i);
    if (i % 3 == 2) {
      burst.push_back({"delete " + n, start("delete", {{"rid", rid}, {"key", "k"}}), true});
      burst.push_back({"delete again " + n, start("delete", {{"rid", rid}, {"key", "k"}}), false});
      last = nullptr;
    }
    burst.push_back({"has " + n, start("has", {{"rid", rid}, {"key", "k"}}), !last.is_null()});
    burst.push_back({"get " + n, start("get", {{"rid", rid}, {"key", "k"}}), Json::array({last, !last.is_null()})});
  }
  for (auto& p : burst) EXPECT_EQ(answer(*p.resolver), p.expected) << p.what;
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "k"}}).value(), Json::array({value(60), true}));
}

// A save writes what the store held when it began, without holding the store meanwhile; a set
// made while it writes is not lost: the store stays unsaved, and the next save writes it.
TEST(StoreFile, ASetWhileASaveWritesIsWrittenByTheNextSave) {
  TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> writes;  // what each write was given, in order
  auto first_stalls = [&](const fs::path& file, const std::string& bytes) {
    {
      std::unique_lock<std::mutex> l(mu);
      writes.push_back(bytes);
      cv.notify_all();
      if (writes.size() == 1) cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
    }
    return write_store_file(file, bytes);
  };
  StoreCollection stores(tmp.path(), kMaxFileBytes, first_stalls);
  auto opened = stores.load("s.json");
  ASSERT_TRUE(opened);
  Store& store = *opened->second;
  ASSERT_TRUE(store.set("a", 1));
  std::thread saver([&] { EXPECT_TRUE(store.save()); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !writes.empty(); })) << "the save never wrote";
  }
  // The save is in the middle of writing: the store answers and takes changes all the same.
  ASSERT_TRUE(store.set("a", 2));
  ASSERT_TRUE(store.set("b", "during the save"));
  EXPECT_EQ(store.get("a"), Json(2));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(writes.front(), "{\n  \"a\": 1\n}");  // what the store held when the save began
    release = true;
    cv.notify_all();
  }
  saver.join();
  stores.save_all();  // as on the way out (the autosave may have written it already)
  EXPECT_EQ(read_text(tmp.path() / "s.json"), "{\n  \"a\": 2,\n  \"b\": \"during the save\"\n}");
}

// On the way out the page's last calls may still wait in the queue: they take effect and are
// written before the process ends.
TEST_F(StoreCommands, TheSaveOnTheWayOutWritesCallsStillQueued) {
  const uint32_t rid = load("agent-config.json");
  Json wide = Json::object();
  for (int i = 0; i < 50000; ++i) wide["k" + std::to_string(i)] = i;
  std::vector<std::shared_ptr<testing::CapturingResolver>> burst;
  burst.push_back(start("set", {{"rid", rid}, {"key", "settings"}, {"value", std::move(wide)}}));
  for (int i = 0; i < 20; ++i) burst.push_back(start("set", {{"rid", rid}, {"key", "themeMode"}, {"value", i}}));
  burst.push_back(start("set", {{"rid", rid}, {"key", "themeMode"}, {"value", "dark"}}));
  burst.push_back(start("delete", {{"rid", rid}, {"key", "settings"}}));
  stores_.save_all();
  EXPECT_EQ(read_text(tmp_.path() / "agent-config.json"), "{\n  \"themeMode\": \"dark\"\n}");
  for (auto& r : burst) EXPECT_TRUE(answer(*r)) << "a queued call was not answered";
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
