// The updater's pure parts: versions, the manifest, signatures, addresses and settings; and its
// files beside the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/plugins/updater.hpp"
#include "support/update_signing.hpp"

namespace up = brenzo::plugins::updater;
using brenzo::testing::to_base64;
using brenzo::testing::UpdateKey;

namespace {

up::Version v(const char* text) {
  auto r = up::parse_version(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : up::Version{};
}

TEST(UpdaterVersion, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.3.0", "0.3.0", 0},         {"0.3.1", "0.3.0", 1},          {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},       {"v0.4.0", "0.3.0", 1},         {"0.4.0-beta.1", "0.4.0", -1},
      {"0.4.0-beta.2", "0.4.0-beta.10", -1}, {"0.4.0-alpha", "0.4.0-alpha.1", -1}, {"0.4.0-1", "0.4.0-alpha", -1},
      {"0.3.0+build.7", "0.3.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(up::compare(v(c.a), v(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(UpdaterVersion, MalformedVersionsAreRefused) {
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3.4", "-1.2.3"}) {
    EXPECT_FALSE(up::parse_version(bad)) << bad;
  }
}

TEST(UpdaterManifest, AnswersTheNewerReleaseOnly) {
  const auto current = v("0.3.0");
  const std::string platforms = R"("platforms":{"linux-x86_64":{"url":"https://example.test/pkg","signature":"sig"}})";
  auto same = up::read_manifest(R"({"version":"0.3.0",)" + platforms + "}", current, "linux-x86_64");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  auto older = up::read_manifest(R"({"version":"0.2.9",)" + platforms + "}", current, "linux-x86_64");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  auto newer = up::read_manifest(R"({"version":"0.4.0","notes":"Faster uploads",)" + platforms + "}", current,
                                 "linux-x86_64");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.4.0");
  EXPECT_EQ((*newer)->notes, "Faster uploads");
  EXPECT_EQ((*newer)->url, "https://example.test/pkg");
  EXPECT_EQ((*newer)->signature, "sig");

  for (const char* notes : {"", R"("notes":null,)"}) {
    auto none = up::read_manifest(std::string(R"({"version":"0.4.0",)") + notes + platforms + "}", current,
                                  "linux-x86_64");
    ASSERT_TRUE(none && none->has_value());
    EXPECT_FALSE((*none)->notes.has_value());
  }
}

TEST(UpdaterManifest, BrokenManifestsAreErrors) {
  const auto current = v("0.3.0");
  const char* bad[] = {
      "not json",
      R"({"notes":"x"})",
      R"({"version":"soon"})",
      R"({"version":"0.4.0"})",
      R"({"version":"0.4.0","platforms":{"linux-aarch64":{"url":"https://x/p","signature":"s"}}})",
      R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
  };
  for (const char* body : bad) EXPECT_FALSE(up::read_manifest(body, current, "linux-x86_64")) << body;
}

TEST(UpdaterSignature, AcceptsOnlyTheExactPackageFromTheConfiguredKey) {
  UpdateKey key, other;
  const std::string data = "#!/bin/sh\necho new agent\n";
  auto pk = up::parse_public_key(key.public_key_file());
  ASSERT_TRUE(pk) << pk.error();

  EXPECT_TRUE(up::verify_signature(*pk, key.sign(data), data));
  EXPECT_TRUE(up::verify_signature(*pk, key.sign(data, false), data)) << "legacy, not pre-hashed";
  EXPECT_TRUE(up::verify_signature(*pk, to_base64(key.sign(data)), data)) << "the file as one Base64 text";

  EXPECT_FALSE(up::verify_signature(*pk, key.sign(data), data + " ")) << "changed package";
  EXPECT_FALSE(up::verify_signature(*pk, other.sign(data), data)) << "another key";
  EXPECT_FALSE(up::verify_signature(*pk, "", data));
  EXPECT_FALSE(up::verify_signature(*pk, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", data));

  // The trusted comment is covered by the global signature.
  std::string sig = key.sign(data);
  const auto at = sig.find("\ntrusted comment: ") + 18;
  sig.insert(at, "forged ");
  EXPECT_FALSE(up::verify_signature(*pk, sig, data));
}

TEST(UpdaterSignature, AKeyWithAnotherKeysIdStillFails) {
  UpdateKey key, other;
  const std::string data = "payload";
  // The other key's signature, relabelled with our key id: the Ed25519 check must catch it.
  auto pk = *up::parse_public_key(key.public_key_file());
  std::string sig = other.sign(data);
  auto lines_start = sig.find('\n') + 1;
  auto line_end = sig.find('\n', lines_start);
  std::string raw(74, '\0');
  size_t len = 0;
  std::string line = sig.substr(lines_start, line_end - lines_start);
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  std::memcpy(raw.data() + 2, pk.key_id, 8);
  sig.replace(lines_start, line_end - lines_start, to_base64(raw));
  auto r = up::verify_signature(pk, sig, data);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
}

TEST(UpdaterSignature, PublicKeyForms) {
  UpdateKey key;
  const std::string file = key.public_key_file();
  const std::string line = file.substr(file.find('\n') + 1, file.rfind('\n') - file.find('\n') - 1);
  EXPECT_TRUE(up::parse_public_key(file));
  EXPECT_TRUE(up::parse_public_key(line));
  EXPECT_TRUE(up::parse_public_key(to_base64(file)));
  auto empty = up::parse_public_key("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the updater has no public key set");
  EXPECT_FALSE(up::parse_public_key("RWQ-not-a-key"));
  EXPECT_FALSE(up::parse_public_key(to_base64("Ed" + std::string(30, 'x'))));
}

TEST(UpdaterTransport, HttpsEverywhereAndPlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/latest.json", true},
      {"https://10.0.0.1/x", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://updates.example.com/latest.json", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(up::check_transport(c.url)), c.allowed) << c.url;
}

TEST(UpdaterCreate, TheShippedSettingsHaveNoEndpoints) {
  auto s = up::read_settings(up::Json::parse(R"({"endpoints": [], "pubkey": "", "windows": {"installMode": "passive"}})"));
  ASSERT_TRUE(s);
  auto u = up::Updater::create(*s, up::Environment{"0.3.0", "linux-x86_64", "/nonexistent"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Updater does not have any endpoints set.");
  // No settings at all: the same.
  auto none = up::Updater::create(up::Settings{}, up::Environment{"0.3.0", "linux-x86_64", "/nonexistent"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");
}

TEST(UpdaterCreate, RefusesAnInsecureEndpointAndMalformedSettings) {
  up::Settings s{{"http://updates.example.com/latest.json"}, ""};
  EXPECT_FALSE(up::Updater::create(s, up::Environment{"0.3.0", "linux-x86_64", "/x"}));
  EXPECT_FALSE(up::read_settings(up::Json::parse(R"({"endpoints": "https://x"})")));
  EXPECT_FALSE(up::read_settings(up::Json::parse(R"({"endpoints": [1]})")));
  EXPECT_FALSE(up::read_settings(up::Json::parse(R"({"pubkey": 5})")));
}

TEST(UpdaterInstall, AStagedFileIsPrivateUntilInstalledAndLeavesNothingOtherwise) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("replace-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "agent";
  { std::ofstream(target) << "old"; }
  fs::permissions(target, fs::perms(0750));
  auto count = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
  {
    auto staged = up::StagedFile::beside(target);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->path().parent_path(), dir);
    EXPECT_EQ(static_cast<unsigned>(fs::status(staged->path()).permissions()) & 0777u, 0600u);
    ASSERT_TRUE(staged->append("half", 4));
    EXPECT_EQ(count(), 2);
  }
  EXPECT_EQ(count(), 1) << "a staged file that is not installed is removed";

  auto staged = up::StagedFile::beside(target);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->append("redirect body", 13));
  ASSERT_TRUE(staged->truncate());
  ASSERT_TRUE(staged->append("new\0bytes", 9));
  EXPECT_EQ(staged->contents()->bytes(), std::string_view("new\0bytes", 9));
  ASSERT_TRUE(staged->install());
  std::ifstream in(target, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string("new\0bytes", 9));
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777u, 0750u);
  EXPECT_EQ(count(), 1);
  // A folder that cannot be written: an error, nothing made.
  EXPECT_FALSE(up::StagedFile::beside(dir / "no-such-dir" / "agent"));
  EXPECT_FALSE(up::StagedFile::beside(""));
  fs::remove_all(dir);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

bool is_there(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// Another agent of the same executable, downloading: it stages a package beside exe and stays
// until `hold` closes, then dies without cleaning up, as in a crash.
struct OtherAgent {
  explicit OtherAgent(const fs::path& exe) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto staged = up::StagedFile::beside(exe);
      const std::string name = staged ? staged->path().string() : "";
      if (!staged || !staged->append("half", 4) || ::write(ready[1], name.data(), name.size()) < 0) ::_exit(1);
      ::close(ready[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_fd = hold[1];
    char buf[4096];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) staged.append(buf, static_cast<size_t>(n));
    ::close(ready[0]);
  }
  void crash() {
    if (release_fd >= 0) ::close(release_fd);
    release_fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherAgent() { crash(); }
  pid_t pid = -1;
  int release_fd = -1;
  std::string staged;
};

// A download cut short by a quit or a crash leaves its staged file behind; the clean-up at the
// next start removes exactly those: not the file of a download still running (flock locks
// belong to the open file, so this process's own download counts as another agent's), not a
// link or a folder under such a name, not anything named otherwise.
TEST(UpdaterCleanUp, RemovesOnlyAbandonedDownloads) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("abandoned-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path exe = dir / "agent";
  const fs::path outside = dir / "kept-target";
  { std::ofstream(exe) << "old"; }
  { std::ofstream(outside) << "not ours to remove"; }
  enum Kind { kFile, kLink, kFolder, kForeignFile };
  struct Entry {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Entry entries[] = {
      {".agent.update-Ab12Cd", kFile, true},     {".agent.update-zzzzzz", kFile, true},
      {".agent.update-Ab12C", kFile, false},     {".agent.update-Ab12Cd7", kFile, false},
      {".agent.update-Ab.2Cd", kFile, false},    {".agent.update-", kFile, false},
      {".other.update-Ab12Cd", kFile, false},    {"agent.update-Ab12Cd", kFile, false},
      {".agent.update-Link01", kLink, false},    {".agent.update-Dir001", kFolder, false},
      {".agent.update-Other1", kForeignFile, false},
  };
  for (const auto& e : entries) {
    const fs::path p = dir / e.name;
    if (e.kind == kLink) fs::create_symlink(outside, p);
    if (e.kind == kFolder) fs::create_directory(p);
    if (e.kind == kFile || e.kind == kForeignFile) std::ofstream(p) << "part of a package";
    // Another user's file can only be made by root; elsewhere the case is left out.
    if (e.kind == kForeignFile && (::geteuid() != 0 || ::chown(p.c_str(), 65534, 65534) != 0)) fs::remove(p);
  }
  auto live = up::StagedFile::beside(exe);
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(live->append("half a package", 14));
  OtherAgent other(exe);
  ASSERT_FALSE(other.staged.empty()) << "the other agent did not start its download";

  EXPECT_EQ(up::remove_abandoned_downloads(exe), 2u);

  for (const auto& e : entries) {
    if (e.kind == kForeignFile && ::geteuid() != 0) continue;
    EXPECT_EQ(is_there(dir / e.name), !e.removed) << e.name;
  }
  EXPECT_TRUE(is_there(live->path())) << "a download that still runs keeps its file";
  EXPECT_TRUE(is_there(other.staged)) << "so does another agent's";
  other.crash();
  EXPECT_EQ(up::remove_abandoned_downloads(exe), 1u) << "what a crashed download left is removed";
  EXPECT_FALSE(is_there(other.staged));
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not ours to remove");
  ASSERT_TRUE(live->install()) << "the running download still ends in place";
  std::ifstream installed(exe);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), "half a package");
  EXPECT_EQ(up::remove_abandoned_downloads(exe), 0u);
  EXPECT_EQ(up::remove_abandoned_downloads(dir / "no-such-dir" / "agent"), 0u);
  fs::remove_all(dir);
}

}  // namespace
