// Reading a store file back: a file that cannot be read for a moment stays where it is, a
// large file is read in time linear in its size, and one too large written out is refused
// before it takes much more memory than its own bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "../../support/oversized_store_file.hpp"
#include "../../support/vault_test_util.hpp"
#include "platform/fd.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/store_file.hpp"

namespace brenzo::plugins::store {
namespace {

namespace fs = std::filesystem;
using brenzo::testing::ChildRun;
using brenzo::testing::lines_with_prefix;
using brenzo::testing::read_text;
using brenzo::testing::run_in_child;
using brenzo::testing::TempDir;
using brenzo::testing::write_text;

// A write lease on a file, as another process holds one to be told before anyone opens the
// file: while it is held, a non-blocking open fails at once with EWOULDBLOCK, in the holder's own
// process too. The kernel tells the holder with SIGIO, ignored meanwhile (its default ends the
// process).
class FileLease {
 public:
  explicit FileLease(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old_);
    if (!fd_ || ::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) error_ = std::strerror(errno);
  }
  ~FileLease() {
    if (fd_) ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
    ::sigaction(SIGIO, &old_, nullptr);
  }
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  const std::string& error() const { return error_; }

 private:
  Fd fd_;
  struct sigaction old_ {};
  std::string error_;
};

// The calling thread's CPU time: what the read costs, whatever else runs on the machine.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Another process holding a lease says nothing about the file: it is not moved aside and no
// empty store takes its place, every load tries again, and once the lease is gone the settings
// are all there.
TEST(StoreFileRead, AFileLeasedByAnotherProcessStaysAndIsReadOnceFree) {
  TempDir tmp;
  const fs::path file = tmp.path() / "agent-config.json";
  const Json session = {{"agentId", "a1"}, {"userEmail", "worker@company.test"}};
  {
    StoreCollection writer(tmp.path());
    auto opened = writer.load("agent-config.json");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->second->set("themeMode", "dark"));
    ASSERT_TRUE(opened->second->set("session", session));
    ASSERT_TRUE(opened->second->save());
  }
  const std::string good = read_text(file);

  StoreCollection fresh(tmp.path());        // opens the store for the first time under the lease
  StoreCollection open_before(tmp.path());  // had it open already, as the page has
  auto before = open_before.load("agent-config.json");
  ASSERT_TRUE(before) << before.error();
  {
    FileLease lease(file);
    ASSERT_EQ(lease.error(), "") << "could not take a lease on the file";
    std::vector<std::pair<std::string, Result<std::size_t>>> loads;  // keys of each store opened
    ::testing::internal::CaptureStderr();
    for (StoreCollection* stores : {&fresh, &open_before}) {
      for (int attempt = 1; attempt <= 2; ++attempt) {  // each load reads the file again
        auto opened = stores->load("agent-config.json");
        loads.emplace_back(std::string(stores == &fresh ? "fresh" : "open before") + ", attempt " +
                               std::to_string(attempt),
                           opened ? Result<std::size_t>(opened->second->length()) : fail(opened.error()));
      }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string expected = "could not read " + file.string() + ": " + std::strerror(EWOULDBLOCK);
    for (const auto& [what, keys] : loads) {
      ASSERT_FALSE(keys) << what << ": opened a store of " << *keys << " keys";
      EXPECT_EQ(keys.error(), expected) << what;
    }
    EXPECT_TRUE(lines_with_prefix(err, "[store] ").empty()) << err;
    EXPECT_FALSE(fresh.rid_of("agent-config.json"));
    EXPECT_EQ(before->second->get("session"), session);  // what it read before stays
    EXPECT_EQ(files_in(tmp.path()), 1u) << "the file was moved aside";
  }
  // The saves on the way out find nothing of theirs to write.
  fresh.save_all();
  open_before.save_all();
  EXPECT_EQ(read_text(file), good);
  ASSERT_TRUE(before->second->save());
  EXPECT_EQ(read_text(file), good);

  for (StoreCollection* stores : {&fresh, &open_before}) {
    auto opened = stores->load("agent-config.json");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->second->get("session"), session);
    EXPECT_EQ(opened->second->get("themeMode"), Json("dark"));
  }
}

// {"list": [{"a": 1, "b": "x"}, …]} as the store writes it, pretty-printed.
std::string list_file_text(std::size_t objects) {
  const std::string item = "    {\n      \"a\": 1,\n      \"b\": \"x\"\n    }";
  std::string out = "{\n  \"list\": [\n";
  out.reserve(out.size() + objects * (item.size() + 2) + 8);
  for (std::size_t i = 0; i < objects; ++i) {
    if (i) out += ",\n";
    out += item;
  }
  return out + "\n  ]\n}";
}

// A value of 320,000 small objects (13.4 MB written out) is accepted and written by set in well
// under a second; the next start must read it back as fast. The bound, in the reading thread's
// CPU time (which does not grow with the machine's load), is far above a linear read (0.3 s
// optimised, 4 s in Debug, up to 15 s under the sanitizers) and far below a read quadratic in
// the objects (17–30 s optimised; unfinished after 15 minutes in Debug).
TEST(StoreFileRead, AValueOfManySmallObjectsIsReadBackWhole) {
  constexpr std::size_t kObjects = 320000;
#ifdef __OPTIMIZE__
  constexpr auto kBound = std::chrono::seconds(10);
#else
  constexpr auto kBound = std::chrono::seconds(75);
#endif
  TempDir tmp;
  write_text(tmp.path() / "agent-config.json", list_file_text(kObjects));

  StoreCollection stores(tmp.path());
  ::testing::internal::CaptureStderr();
  const auto t0 = thread_cpu_time();
  auto opened = stores.load("agent-config.json");
  const auto took = thread_cpu_time() - t0;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(err, "");
  EXPECT_LT(took, kBound) << "reading the file took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms of CPU";
  EXPECT_EQ(opened->second->keys(), std::vector<std::string>{"list"});
  auto list = opened->second->find("list");
  ASSERT_TRUE(list && list->is_array());
  EXPECT_EQ(list->size(), kObjects);
  const Json item = {{"a", 1}, {"b", "x"}};
  EXPECT_EQ(static_cast<std::size_t>(std::count(list->begin(), list->end(), item)), kObjects);
  // What was read is what a save writes back.
  ASSERT_TRUE(opened->second->save());
  EXPECT_TRUE(read_text(tmp.path() / "agent-config.json") == list_file_text(kObjects));
}

// kMaxFileBytes of `open item,item,… close`.
std::string filled_text(const std::string& open, const std::string& item, const std::string& close) {
  return brenzo::testing::filled_text(open, item, close, kMaxFileBytes);
}

// 16 MiB of empty objects or lists would pass the limit many times over written out, and a tree
// of them takes up to 660 MiB, with every store call waiting on the read. The file is refused as
// any file too large is; the read may take a few times the file's size, never the tree's.
TEST(StoreFileRead, AFileTooLargeWrittenOutIsRefusedWithoutBuildingIt) {
  struct Case {
    const char* what;
    std::string text;
    std::string why;
  };
  const std::string too_large = "would be larger than 16 MiB written out";
  const Case cases[] = {
      {"empty objects in a list", filled_text("{\"k\":[", "{}", "]}"), too_large},
      {"empty lists in a list", filled_text("{\"k\":[", "[]", "]}"), too_large},
      {"empty lists in a list that is no object", filled_text("[", "[]", "]"), "does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp.path() / "agent-config.json";
    write_text(file, c.text);
    ::testing::internal::CaptureStderr();
    const ChildRun read = run_in_child([&] {
      auto content = read_store_file(file, kMaxFileBytes);
      return content && content->members.empty();  // an empty store, as for a file moved aside
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.ok) << "the file was not refused";
    const long bound_kib = static_cast<long>(8 * c.text.size() / 1024) + (32 << 10);
    EXPECT_LT(read.peak_rise_kib, bound_kib) << "reading the file raised the peak resident size by "
                                             << read.peak_rise_kib / 1024 << " MiB";
    auto lines = lines_with_prefix(err, "[store] ");
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find(file.string() + " " + c.why + "; moved it aside"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    ASSERT_EQ(files_in(tmp.path()), 1u);
    EXPECT_TRUE(read_text(fs::directory_iterator(tmp.path())->path()) == c.text) << "the copy keeps the file's bytes";
  }
}

}  // namespace
}  // namespace brenzo::plugins::store
