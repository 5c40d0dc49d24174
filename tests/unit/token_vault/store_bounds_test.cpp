// The store against hostile input: files that cannot be read back, values too deep or too
// large to keep, names that are not store files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "../../support/vault_test_util.hpp"
#include "platform/fd.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_file.hpp"
#include "store_commands_fixture.hpp"

namespace brenzo::plugins::store {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::lines_with_prefix;
using brenzo::testing::NoFreeFileDescriptor;
using brenzo::testing::read_text;
using brenzo::testing::TempDir;
using brenzo::testing::write_text;

std::string nested_text(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Parsing is iterative in nlohmann, so deep values for the tests are made from text.
Json nested(size_t depth) { return Json::parse(nested_text(depth)); }

std::vector<fs::path> corrupt_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(name + ".corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// A Unix socket bound at p, left in place when its descriptor closes.
void bind_socket(const fs::path& p) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// Loads on another thread: a file that blocks the open (a FIFO) must not hold the caller.
Result<std::pair<uint32_t, std::shared_ptr<Store>>> load_within_20s(StoreCollection& stores, const fs::path& file) {
  auto pending = std::async(std::launch::async, [&] { return stores.load(file.filename().string()); });
  if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "loading " << file << " did not return within 20 s";
    Fd writer(::open(file.c_str(), O_WRONLY | O_NONBLOCK));  // lets a reader blocked on a FIFO go on
  }
  return pending.get();
}

TEST(StoreFileBounds, AFileThatCannotBeReadBackIsMovedAsideWithOneLine) {
  const std::string secret = R"("apiToken":"tok-SECRET-1")";
  const std::string not_regular = "is not a regular file";
  const std::string too_deep = "nests deeper than 513 levels";
  const std::string out_of_range = "holds a number out of range";
  struct Case {
    const char* what;
    std::string content;  // the file's bytes, when it is a file
    std::string why;      // what the line says of it
    std::function<void(const fs::path&)> make = nullptr;
  };
  const Case cases[] = {
      {"not JSON", "{\"session\": {" + secret + ", ", "is not valid JSON (error at byte 41)"},
      {"an array", "[" + secret.substr(11) + "]", "does not hold a JSON object"},
      {"empty", "", "is not valid JSON (error at byte 1)"},
      {"nested 100,000 deep", "{\"session\":{" + secret + "},\"x\":" + nested_text(100000) + "}", too_deep},
      {"nested one level deeper than a store writes", "{\"x\":" + nested_text(kMaxValueDepth + 1) + "}", too_deep},
      {"a number beyond double", "{\"session\":{" + secret + "},\"n\":1e400}", out_of_range},
      {"a negative number beyond double", "{\"n\":-1e400}", out_of_range},
      {"an integer of 400 digits", "{\"n\":1" + std::string(400, '0') + "}", out_of_range},
      {"a string that is not UTF-8", "{\"s\":\"\xff\xfe\"}", "is not valid JSON (error at byte 7)"},
      {"larger than a store writes", "{\"s\":\"" + std::string(kMaxFileBytes, 'a') + "\"}", "is larger than 16 MiB"},
      // Small on disk, but written out with indentation it passes the limit: each of the
      // 100 values, 500 deep, takes about 500 KB pretty-printed.
      {"wide and deep", "{\"x\":[" + [] {
         std::string items;
         for (int i = 0; i < 100; ++i) items += (i ? "," : "") + nested_text(500);
         return items;
       }() + "]}", "would be larger than 16 MiB written out"},
      {"a directory", "", not_regular, [](const fs::path& p) { fs::create_directories(p / "inner"); }},
      {"a FIFO", "", not_regular, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // A socket cannot even be opened (ENXIO): still something else in the file's place.
      {"a socket", "", not_regular, [](const fs::path& p) { bind_socket(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp.path() / "agent-config.json";
    if (c.make) c.make(file);
    else write_text(file, c.content);
    const auto type = fs::symlink_status(file).type();
    StoreCollection stores(tmp.path());
    ::testing::internal::CaptureStderr();
    auto opened = load_within_20s(stores, file);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->second->length(), 0u);

    auto copies = corrupt_copies(tmp.path(), "agent-config.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::symlink_status(copies[0]).type(), type);
    if (!c.make) {
      EXPECT_TRUE(read_text(copies[0]) == c.content) << "the copy keeps the file's bytes";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    auto lines = lines_with_prefix(err, "[store] ");
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find(copies[0].filename().string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(file.string() + " " + c.why + "; moved it aside"), std::string::npos) << lines[0];
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << "the file's bytes never reach the log";
    EXPECT_LT(err.size(), 500u);

    // The store works normally from then on.
    ASSERT_TRUE(opened->second->set("themeMode", "light"));
    ASSERT_TRUE(opened->second->save());
    EXPECT_EQ(read_text(file), "{\n  \"themeMode\": \"light\"\n}");
  }
}

// A process short of file descriptors says nothing about the file: it stays where it is.
TEST(StoreFileBounds, WithoutAFreeFileDescriptorTheLoadFailsAndTheFileStays) {
  TempDir tmp;
  write_text(tmp.path() / "agent-config.json", R"({"themeMode":"dark"})");
  StoreCollection stores(tmp.path());
  auto opened = [&] {
    NoFreeFileDescriptor exhausted;
    return stores.load("agent-config.json");
  }();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("agent-config.json"), std::string::npos) << opened.error();
  EXPECT_FALSE(stores.rid_of("agent-config.json"));
  EXPECT_EQ(read_text(tmp.path() / "agent-config.json"), R"({"themeMode":"dark"})");
  EXPECT_TRUE(corrupt_copies(tmp.path(), "agent-config.json").empty());
}

Entries entries_of(const Json& doc) {
  Entries out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.emplace_back(it.key(), std::make_shared<const Json>(it.value()));
  return out;
}

// The file is written member by member, as nlohmann writes the whole object; the bound on set
// counts exactly what it will hold, without rendering it.
TEST(StoreFileBounds, TheMeasuredSizeIsTheWrittenSize) {
  const char* docs[] = {
      R"({})",
      R"({"a":1})",
      R"({"themeMode":"dark","session":{"agentId":"a1","n":-1.5e-7,"ok":true,"none":null,"tags":[1,[],{}]}})",
      R"({"esc":"quote \" back \\ tab \t nl \n ctl \u0001 é 😀","big":18446744073709551615,"neg":-9223372036854775808})",
      R"({"nested":{"a":{"b":[[[{"c":[1,2,{"d":{}}]}]]]}},"empty":[],"f":0.1})",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    const Json doc = Json::parse(text);
    const std::string written = render(entries_of(doc));
    EXPECT_EQ(written, doc.dump(2));
    EXPECT_EQ(rendered_size(doc, 0, kMaxValueDepth + 1, kMaxFileBytes).value(), written.size());
    // The look over a file's text before it is built never counts more than is written.
    EXPECT_LE(outline_text(text, kMaxValueDepth + 1).min_bytes, written.size());
  }
  // Containers, keys and plain strings it counts exactly.
  const std::string shapes = R"({"nested":{"a":{"b":[[[{"c":["x",{"d":{}}]}]]]}},"empty":[],"list":[{},[],""]})";
  EXPECT_EQ(outline_text(shapes, kMaxValueDepth + 1).min_bytes, Json::parse(shapes).dump(2).size());
  Json bad_utf8 = Json::object();
  bad_utf8["k\xff"] = std::string("v\xfe\x80");  // written with U+FFFD in their place
  const std::string written = render(entries_of(bad_utf8));
  EXPECT_EQ(written, bad_utf8.dump(2, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(rendered_size(bad_utf8, 0, kMaxValueDepth + 1, kMaxFileBytes).value(), written.size());
}

// ---- Values through the page's set ----

class StoreValueBounds : public StoreCommands {
 protected:
  // The value goes in by move: a copy of a deep value would itself recurse once per level.
  Result<Json> set(const std::string& key, Json value) {
    Json args = Json::object();
    args["rid"] = rid_;
    args["key"] = key;
    args["value"] = std::move(value);
    return call("set", std::move(args));
  }
  uint32_t rid_ = load("s.json");
};

TEST_F(StoreValueBounds, AValueTooDeepOrTooLargeIsRefusedAndChangesNothing) {
  const std::string too_deep = "the store refuses a value nested more than 512 levels deep";
  const std::string too_large = "the store refuses the value: its file would grow beyond 16 MiB";
  ASSERT_TRUE(set("themeMode", "dark"));
  ASSERT_TRUE(call("save", {{"rid", rid_}}));
  const std::string saved = read_text(tmp_.path() / "s.json");
  struct Case {
    const char* what;
    std::function<Json()> value;
    std::string error;
  };
  const Case cases[] = {
      {"one level too deep", [] { return nested(kMaxValueDepth + 1); }, too_deep},
      {"20,000 deep", [] { return nested(20000); }, too_deep},
      {"deep inside an object", [] { return Json::parse("{\"a\":" + nested_text(kMaxValueDepth) + "}"); }, too_deep},
      {"a long text", [] { return Json(std::string(kMaxFileBytes, 'x')); }, too_large},
      {"wide and deep: small as a message, huge with indentation",
       [] {
         Json wide = Json::array();
         for (int i = 0; i < 100; ++i) wide.push_back(nested(500));
         return wide;
       },
       too_large},
      {"a wide object",
       [] {
         Json wide = Json::object();
         for (int i = 0; i < 2000; ++i) wide[std::to_string(i) + std::string(9000, 'k')] = i;
         return wide;
       },
       too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = set("themeMode", c.value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(call("get", {{"rid", rid_}, {"key", "themeMode"}}).value(), Json::parse(R"(["dark",true])"));
    EXPECT_EQ(call("length", {{"rid", rid_}}).value(), Json(1));
  }
  ASSERT_TRUE(call("save", {{"rid", rid_}}));
  EXPECT_EQ(read_text(tmp_.path() / "s.json"), saved);
}

// What a store accepts, it writes and reads back: the bounds of set and of the file agree.
// The collection's largest file is 1 MiB here, so the test writes little.
TEST(StoreFileBounds, TheDeepestAndLargestAcceptedValuesAreReadBack) {
  constexpr size_t kLimit = size_t{1} << 20;
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  StoreCollection stores(tmp.path(), kLimit);
  auto opened = stores.load("s.json");
  ASSERT_TRUE(opened);
  Store& store = *opened->second;
  ASSERT_TRUE(store.set("deep", nested(kMaxValueDepth)));
  ASSERT_TRUE(store.save());

  // {"deep": …,"big": "…"} written out: 2 + each member's key, value and 6 more bytes.
  const size_t text_bytes = kLimit - fs::file_size(file) - (5 + 2 + 6);
  ASSERT_TRUE(store.set("big", std::string(text_bytes, 'b')));
  auto one_more = store.set("x", 1);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error(), "the store refuses the value: its file would grow beyond 1 MiB");
  // Replacing and removing give the room back.
  ASSERT_TRUE(store.set("big", "small"));
  ASSERT_TRUE(store.set("x", 1));
  ASSERT_TRUE(store.remove("x"));
  ASSERT_TRUE(store.set("big", std::string(text_bytes, 'c')));
  ASSERT_TRUE(store.save());
  EXPECT_EQ(fs::file_size(file), kLimit);

  ::testing::internal::CaptureStderr();
  StoreCollection again(tmp.path(), kLimit);
  auto reopened = again.load("s.json");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(err, "");
  EXPECT_EQ(reopened->second->keys(), (std::vector<std::string>{"deep", "big"}));
  EXPECT_TRUE(reopened->second->get("deep") == nested(kMaxValueDepth));

  // One byte less and the same file is too large.
  ::testing::internal::CaptureStderr();
  StoreCollection tighter(tmp.path(), kLimit - 1);
  auto aside = tighter.load("s.json");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->second->length(), 0u);
  EXPECT_NE(err.find("is larger than 1048575 bytes; moved it aside"), std::string::npos) << err;
}

// ---- Names ----

using StoreNames = StoreCommands;

TEST_F(StoreNames, OnlyJsonFilesInsideTheDataDirectoryAreStores) {
  const fs::path dir = tmp_.path();
  // The agent's own data beside the stores.
  const std::string queue_bytes = std::string("SQLite format 3\0", 16) + "queued activity";
  write_text(dir / "activity-queue.sqlite3", queue_bytes);
  write_text(dir / "activity-queue.sqlite3-wal", "wal");
  write_text(dir / "agent-config.json.corrupt-20240101T000000Z", "kept for inspection");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const std::string plain = " must be a plain file name inside the application data directory";
  const Case cases[] = {
      {"agent-config.json", ""},
      {"other settings.json", ""},
      {std::string(kMaxStoreNameBytes - 5, 'n') + ".json", ""},
      {"activity-queue.sqlite3", "store path `activity-queue.sqlite3` must name a .json file"},
      {"activity-queue.sqlite3-wal", "store path `activity-queue.sqlite3-wal` must name a .json file"},
      {"agent-config.json.corrupt-20240101T000000Z",
       "store path `agent-config.json.corrupt-20240101T000000Z` must name a .json file"},
      {"s.JSON", "store path `s.JSON` must name a .json file"},
      {".json", "store path `.json` must name a .json file"},
      {"..", "store path `..` must name a .json file"},
      {"", "store path is empty"},
      {"../agent-config.json", "store path `../agent-config.json`" + plain},
      {"/etc/passwd.json", "store path `/etc/passwd.json`" + plain},
      {"sub/s.json", "store path `sub/s.json`" + plain},
      {"..\\s.json", "store path `..\\s.json`" + plain},
      {std::string("a\0b.json", 8), "store path contains a NUL character"},
      {"a\nb.json", "store path contains a control character"},
      {std::string(kMaxStoreNameBytes - 4, 'n') + ".json", "store path is longer than 200 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("load", {{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(stores_.rid_of(c.path));
    }
  }
  // Nothing of the agent's own was read, moved or written.
  EXPECT_TRUE(read_text(dir / "activity-queue.sqlite3") == queue_bytes);
  EXPECT_EQ(read_text(dir / "activity-queue.sqlite3-wal"), "wal");
  EXPECT_EQ(read_text(dir / "agent-config.json.corrupt-20240101T000000Z"), "kept for inspection");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  EXPECT_FALSE(fs::exists(dir.parent_path() / "agent-config.json"));
}

}  // namespace
}  // namespace brenzo::plugins::store
