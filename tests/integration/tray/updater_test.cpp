// The updater against a real HTTP server on 127.0.0.1 with a key pair made here.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/call.hpp"
#include "shell/plugins/updater.hpp"
#include "support/update_http_server.hpp"
#include "support/update_signing.hpp"
#include "support/update_trickle_server.hpp"

namespace up = brenzo::plugins::updater;
namespace fs = std::filesystem;
using brenzo::testing::TrickleServer;
using brenzo::testing::UpdateHttpServer;
using brenzo::testing::UpdateKey;
using namespace std::chrono_literals;

namespace {

// The target string the updater computes for this machine. Manifests key their platform entry by
// it, which is where the updater looks.
const std::string kTarget = up::environment_for_this_process("0.3.0").target;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file. A write that fails reports nothing.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Each test gets a folder named by the process id and the test name, so runs cannot collide. Its
// www folder is served over HTTP, and exe_ is the "installed" agent holding kOld with mode 0755.
// The leftover checks count three entries in that folder: www, the executable and the server's
// request log.
class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("updater-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a previous run's folder of the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    server_ = std::make_unique<UpdateHttpServer>(dir_ / "www", dir_ / "requests.log");
    exe_ = dir_ / "brenzotrak-agent";
    write(exe_, kOld);
    fs::permissions(exe_, fs::perms(0755));
  }
  void TearDown() override {
    // Prints the server's request log while the server still exists, to help explain a failure.
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", server_->requests().c_str());
    server_.reset();
    fs::remove_all(dir_);
  }

  // Publishes a release: the manifest and, unless told otherwise, the package itself.
  void publish(const std::string& version, const std::string& notes_member, const std::string& package,
               const std::string& signature, const std::string& package_path = "/pkg/agent-new") {
    // An empty package publishes only the manifest, so downloading package_path answers 404.
    if (!package.empty()) {
      fs::create_directories(dir_ / "www/pkg");
      write(dir_ / ("www" + package_path), package);
    }
    write(dir_ / "www/latest.json", manifest(version, notes_member, server_->url(package_path), signature));
  }

  std::string manifest(const std::string& version, const std::string& notes_member, const std::string& package_url,
                       const std::string& signature) {
    // notes_member is spliced in as raw text after the version, so it must be "" or start with a
    // comma. For example, ",\"notes\":\"same\"" gives {"version":"0.3.0","notes":"same"}.
    up::Json m = up::Json::parse("{\"version\":\"" + version + "\"" + notes_member + "}");
    // The package's address and signature sit under this machine's target.
    m["platforms"][kTarget] = {{"url", package_url}, {"signature", signature}};
    return m.dump();
  }

  up::Updater updater(const std::string& pubkey) {
    // One endpoint, the given key, current version 0.3.0, and exe_ as the executable to replace.
    auto u = up::Updater::create(up::Settings{{server_->url("/latest.json")}, pubkey},
                                 up::Environment{"0.3.0", kTarget, exe_});
    EXPECT_TRUE(u) << u.error();
    return *u;
  }

  // Runs update_runner, copied to runner(), against this test's server and key with the arguments
  // endpoint(), keyfile() and --automation; with `set` in its environment and neither those names
  // nor `drop` taken from this process's. Answers its exit status, or -1 when it did not end
  // within 30 s or did not exit.
  int run_runner(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
    // Copying the built runner into the test folder makes the copy the executable that the install
    // replaces.
    fs::copy_file(UPDATE_RUNNER, runner());
    write(keyfile(), key_.public_key_file());
    const std::string endpoint_arg = endpoint(), keyfile_arg = keyfile().string(), runner_arg = runner().string();
    const char* argv[] = {runner_arg.c_str(), endpoint_arg.c_str(), keyfile_arg.c_str(), "--automation", nullptr};
    // The environment starts with set, then takes each inherited entry whose name is in neither
    // set nor drop. With set {"GDK_GL=gles"} and drop {"JSC_useJIT"}, the inherited GDK_GL and
    // JSC_useJIT both stay out, and only GDK_GL=gles remains.
    std::vector<std::string> env = set;
    auto named = [](const std::vector<std::string>& list, const std::string& name) {
      for (const auto& e : list) {
        if (e.substr(0, e.find('=')) == name) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!named(set, name) && !named(drop, name)) env.push_back(entry);
    }
    std::vector<char*> envp;
    // envp points into env's strings, so env must outlive the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) return -1;
    int status = -1;
    // 600 polls at 50 ms each is the 30 s limit.
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    // Still running after 30 s: kill it and reap it so no zombie is left behind.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the runner did not end";
      return -1;
    }
    // A signal death or any abnormal end counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path runner() const { return dir_ / "runner"; }
  fs::path keyfile() const { return dir_ / "key.pub"; }
  std::string endpoint() const { return server_->url("/latest.json"); }

  // Checks, then downloads and installs. No update is turned into the error "no update", and
  // progress and completion are ignored.
  brenzo::Result<void> install(const up::Updater& u) {
    auto update = u.check();
    if (!update) return brenzo::fail(update.error());
    if (!*update) return brenzo::fail("no update");
    return u.download_and_install(**update, [](uint64_t, uint64_t) {}, [] {});
  }

  const std::string kOld = "old agent";
  // The new package is a shell script so that a test can run it after installing.
  const std::string kNew = "#!/bin/sh\necho new agent\n";
  UpdateKey key_;
  fs::path dir_, exe_;
  std::unique_ptr<UpdateHttpServer> server_;
};

TEST_F(UpdaterServer, NoNewerReleaseIsNoUpdate) {
  publish("0.3.0", ",\"notes\":\"same\"", kNew, key_.sign(kNew));
  auto got = updater(key_.public_key_file()).check();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  // Even when there is no update, the manifest was fetched from the server.
  EXPECT_NE(server_->requests().find("GET /latest.json"), std::string::npos);
}

TEST_F(UpdaterServer, NewerReleaseWithAndWithoutNotes) {
  publish("0.4.0", ",\"notes\":\"Faster uploads\"", kNew, key_.sign(kNew));
  auto got = updater(key_.public_key_file()).check();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->version, "0.4.0");
  EXPECT_EQ((*got)->notes, "Faster uploads");

  // An empty notes member leaves notes out of the manifest, and the update reports it as absent.
  publish("0.4.1", "", kNew, key_.sign(kNew));
  auto bare = updater(key_.public_key_file()).check();
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ((*bare)->version, "0.4.1");
  EXPECT_FALSE((*bare)->notes.has_value());
}

TEST_F(UpdaterServer, AMissingManifestIsAnError) {
  // Nothing is published, so the manifest request answers 404.
  auto got = updater(key_.public_key_file()).check();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("404"), std::string::npos) << got.error();
}

TEST_F(UpdaterServer, AGoodUpdateReplacesTheExecutable) {
  publish("0.4.0", "", kNew, key_.sign(kNew));
  auto u = updater(key_.public_key_file());
  auto update = u.check();
  ASSERT_TRUE(update && update->has_value());
  uint64_t last = 0;
  bool finished = false;
  auto done = u.download_and_install(**update, [&](uint64_t got, uint64_t) { last = got; }, [&] { finished = true; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(exe_), kNew);
  // The last progress call reports the whole package size.
  EXPECT_EQ(last, kNew.size());
  EXPECT_TRUE(finished);
  // The replacement keeps the executable's 0755 mode.
  EXPECT_EQ(static_cast<unsigned>(fs::status(exe_).permissions()) & 0777u, 0755u);
}

TEST_F(UpdaterServer, NothingIsInstalledWithoutAVerifiedSignature) {
  UpdateKey other;
  struct Case {
    const char* what;
    std::string pubkey;
    std::string signature;
  };
  const Case cases[] = {
      {"signature of other bytes", key_.public_key_file(), key_.sign(kNew + "tampered")},
      {"signed with another key", key_.public_key_file(), other.sign(kNew)},
      {"garbage signature", key_.public_key_file(), "not a signature"},
      {"configured key is another", other.public_key_file(), key_.sign(kNew)},
  };
  for (const auto& c : cases) {
    // Each case republishes the manifest with its own signature and builds a fresh updater with
    // its own key.
    publish("0.4.0", "", kNew, c.signature);
    auto r = install(updater(c.pubkey));
    EXPECT_FALSE(r) << c.what;
    EXPECT_EQ(slurp(exe_), kOld) << c.what;
    // Three entries means no staged download was left beside the executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << c.what << ": no leftovers";
  }
}

TEST_F(UpdaterServer, AnEmptyKeyRefusesBeforeDownloading) {
  publish("0.4.0", "", kNew, key_.sign(kNew));
  auto r = install(updater(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the updater has no public key set");
  EXPECT_EQ(slurp(exe_), kOld);
  // No request for the package shows that the refusal came before any download.
  EXPECT_EQ(server_->requests().find("GET /pkg/"), std::string::npos) << server_->requests();
}

TEST_F(UpdaterServer, AFailedDownloadNamesTheStatus) {
  // An empty package is never written, so /pkg/missing answers 404.
  publish("0.4.0", "", "", key_.sign(kNew), "/pkg/missing");
  auto r = install(updater(key_.public_key_file()));
  ASSERT_FALSE(r);
  // http.server's own reason phrase for a missing file.
  EXPECT_EQ(r.error(), "Download request failed with status: 404 File not found");
  EXPECT_EQ(slurp(exe_), kOld);
}

// However slowly a server answers, each request ends at its limit. The package goes to a
// private file beside the executable as it arrives, and whatever does not end in a verified
// install leaves nothing behind.
TEST_F(UpdaterServer, SlowBrokenOrForgedDownloadsEndInAnErrorAndLeaveNothing) {
  using namespace std::chrono;
  // kNew's 25 bytes plus 203 more make 228, about 1.1 s at 5 ms a byte. That is well inside the 60
  // s limit the cases that download it use.
  const std::string package = kNew + "# " + std::string(200, '.') + "\n";  // about 1 s at 5 ms a byte
  // Each slow route would take 30 s in all; the limits under test are 1 s.
  TrickleServer slow({
      {"/manifest", {manifest("0.4.0", "", "https://x/p", key_.sign(kNew)) + std::string(600, ' '), 50ms}},
      {"/package", {std::string(600, 'x'), 50ms}},
      {"/cut-off", {"only ten b", 0ms, 1000}},
      {"/forged", {package, 5ms}},
      {"/good", {package, 5ms}},
  });
  struct Case {
    const char* what;
    std::string endpoint;     // the manifest's address
    std::string package_url;  // when the manifest comes from the ordinary server
    milliseconds manifest_limit, package_limit;
    std::string error;  // empty: installed
  };
  const std::string within_1s = " did not finish within 1 s";
  const Case cases[] = {
      {"the manifest trickles", slow.url("/manifest"), "", 1s, 60s,
       "the request to " + slow.url("/manifest") + within_1s},
      {"the package trickles", "", slow.url("/package"), 60s, 1s, "the request to " + slow.url("/package") + within_1s},
      {"the package breaks off", "", slow.url("/cut-off"), 60s, 60s,
       "the request to " + slow.url("/cut-off") + " failed: "},
      {"the package is not what was signed", "", slow.url("/forged"), 60s, 60s,
       "the update's signature does not match its package"},
      {"a good package", "", slow.url("/good"), 60s, 60s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool good = c.error.empty();
    // Only the good case signs the package itself. The others sign kNew, so the forged package
    // fails verification.
    write(dir_ / "www/latest.json", manifest("0.4.0", "", c.package_url, key_.sign(good ? package : kNew)));
    // An empty endpoint means the manifest comes from the ordinary server.
    up::Settings settings{{c.endpoint.empty() ? server_->url("/latest.json") : c.endpoint}, key_.public_key_file(),
                          c.manifest_limit, c.package_limit};
    auto u = up::Updater::create(settings, up::Environment{"0.3.0", kTarget, exe_});
    ASSERT_TRUE(u) << u.error();
    const auto started = steady_clock::now();
    // Runs the install on another thread so this one can watch the folder while the download is in
    // progress.
    auto pending = std::async(std::launch::async, [&] { return install(*u); });
    // While it runs: the package's bytes are in a private file beside the executable.
    std::optional<unsigned> staged_mode;
    while (pending.wait_for(10ms) == std::future_status::timeout && steady_clock::now() - started < 60s) {
      std::error_code ec;  // the file may go between listing and looking
      for (auto& e : fs::directory_iterator(dir_)) {
        // Only staging files named after the executable are examined.
        if (e.path().filename().string().rfind(".brenzotrak-agent.update-", 0) != 0) continue;
        const auto st = fs::status(e.path(), ec);
        // Records the mode once, from the first non-empty staging file, while the download is
        // still running.
        if (!staged_mode && !ec && fs::file_size(e.path(), ec) > 0 && !ec) {
          staged_mode = static_cast<unsigned>(st.permissions()) & 0777u;  // first seen, while it downloads
        }
      }
    }
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the install did not end";
    auto r = pending.get();
    // Every case must end well inside the slow routes' 30 s.
    EXPECT_LT(steady_clock::now() - started, 20s) << "the limit did not end the request";
    if (good) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(slurp(exe_), package);
      EXPECT_EQ(static_cast<unsigned>(fs::status(exe_).permissions()) & 0777u, 0755u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
      EXPECT_EQ(slurp(exe_), kOld);
    }
    // The manifest-trickle case never reaches a download, so there is no staged file whose mode
    // could be checked.
    if (c.endpoint.empty() && c.package_url != slow.url("/cut-off")) {
      EXPECT_EQ(staged_mode, 0600u) << "the package is written to a private file as it arrives";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "no leftovers";
    // Restores the old executable and its mode for the next case.
    write(exe_, kOld);
    fs::permissions(exe_, fs::perms(0755));
  }
}

// The runner sets the shell's lean settings as the agent does; the restarted process must see
// only what the user set (here GDK_GL and a variable of the user's own), or it would take the
// old process's settings for the user's and hand them on to the browser it opens.
TEST_F(UpdaterServer, TheRestartRunsTheInstalledExecutableWithTheUsersEnvironment) {
  // The "new version" records that it ran, with the arguments and environment it got.
  const std::string package =
      "#!/bin/sh\n{ echo \"restarted $*\"; echo \"GDK_GL=${GDK_GL-unset} JSC_useJIT=${JSC_useJIT-unset}\"\n"
      "  echo \"WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER-unset} USER_VAR=${USER_VAR-unset}\"; }"
      " > \"$0.marker\"\n";
  publish("0.4.0", "", package, key_.sign(package));
  // The runner gets GDK_GL and USER_VAR and has the two lean settings taken away, then must exit
  // 0.
  EXPECT_EQ(run_runner({"GDK_GL=gles", "USER_VAR=kept"}, {"JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER"}), 0);
  // The runner's own copy is the executable the install replaced.
  EXPECT_TRUE(slurp(runner()) == package) << "the runner was replaced by the package";
  // The package writes to "$0.marker", which is runner.marker. There the restarted process must
  // show the runner's arguments and GDK_GL and USER_VAR as set, while the dropped variables are
  // still unset.
  EXPECT_EQ(slurp(dir_ / "runner.marker"), "restarted " + endpoint() + " " + keyfile().string() +
                                               " --automation\nGDK_GL=gles JSC_useJIT=unset\n"
                                               "WEBKIT_DISABLE_DMABUF_RENDERER=unset USER_VAR=kept\n");
}

// A terminal or launcher packaged as an AppImage hands its own APPIMAGE and APPDIR down to the
// agent it starts. The update still replaces the agent's own executable and restarts it; the
// other application's image, and a file beside it named like one of our unfinished downloads,
// come through start-up's clean-up and the install as they were.
TEST_F(UpdaterServer, AnotherApplicationsAppImageIsLeftAlone) {
  const std::string package = "#!/bin/sh\necho \"restarted $*\" > \"$0.marker\"\n";
  publish("0.4.0", "", package, key_.sign(package));
  const fs::path other = dir_ / "other";
  fs::create_directories(other / "mount/usr/bin");
  const fs::path image = other / "Terminal.AppImage";
  // Named like an unfinished download, but beside the other application's image.
  const fs::path beside = other / ".Terminal.AppImage.update-Ab12Cd";
  write(image, "another application");
  write(beside, "another application's file");
  fs::permissions(image, fs::perms(0755));

  // APPIMAGE and APPDIR point at the other application, yet the runner must update and restart
  // itself.
  EXPECT_EQ(run_runner({"APPIMAGE=" + image.string(), "APPDIR=" + (other / "mount").string()}, {}), 0);
  EXPECT_EQ(slurp(image), "another application");
  EXPECT_EQ(slurp(beside), "another application's file");
  // The other folder still holds only mount, the image and the file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 3) << "nothing staged there";
  EXPECT_TRUE(slurp(runner()) == package) << "the runner was replaced by the package";
  EXPECT_EQ(slurp(dir_ / "runner.marker"), "restarted " + endpoint() + " " + keyfile().string() + " --automation\n");
}

}  // namespace

// ---- the bridge commands over the same server -------------------------------------------

namespace brenzo::commands {
// The update commands' table, used by run_command.
bridge::CommandTable update_commands();
}

namespace {

using brenzo::bridge::CommandCall;
using brenzo::bridge::Json;

// Like run, but over the update commands. It also expects each matching command to be marked to
// run as a task.
std::pair<bool, std::string> run_command(const std::string& name, Json args = Json::object()) {
  for (const auto& def : brenzo::commands::update_commands()) {
    if (def.name != name) continue;
    EXPECT_EQ(def.runs, brenzo::bridge::RunsOn::Task);
    CommandCall call;
    call.cmd = name;
    call.args = std::move(args);
    auto r = def.handler(call);
    return r ? std::make_pair(true, r->dump()) : std::make_pair(false, r.error());
  }
  return {false, "no such command"};
}

class UpdateCommands : public UpdaterServer {
 protected:
  // Sets the updater's process-wide settings. The restart callback only counts restarts.
  void configure(const std::string& pubkey) {
    up::configure(up::Settings{{server_->url("/latest.json")}, pubkey}, up::Environment{"0.3.0", kTarget, exe_},
                  [this] { restarts_++; });
  }
  // Atomic because the restart callback may run on the handler's thread.
  std::atomic<int> restarts_{0};
};

TEST_F(UpdateCommands, WithoutEndpointsBothAnswerTheSameErrorAndSendNothing) {
  // Empty settings mean no endpoints at all.
  up::configure(up::Settings{}, up::Environment{"0.3.0", kTarget, exe_}, [this] { restarts_++; });
  for (const char* cmd : {"check_update", "install_update"}) {
    EXPECT_EQ(run_command(cmd, Json{{"ignored", true}}),
              std::make_pair(false, std::string("Updater does not have any endpoints set.")));
  }
  // Neither command sent any request.
  EXPECT_EQ(server_->requests().find("GET"), std::string::npos);
}

TEST_F(UpdateCommands, CheckAnswersUpdateInfoOrNull) {
  configure(key_.public_key_file());
  publish("0.3.0", "", kNew, key_.sign(kNew));
  EXPECT_EQ(run_command("check_update"), std::make_pair(true, std::string("null")));
  publish("0.4.0", "", kNew, key_.sign(kNew));
  EXPECT_EQ(run_command("check_update", Json{{"x", 1}}),
            std::make_pair(true, std::string(R"({"version":"0.4.0","notes":null})")));
  publish("0.4.0", R"(,"notes":"Fixes \"quotes\"")", kNew, key_.sign(kNew));
  // Escaped quotes in the notes survive the round trip.
  EXPECT_EQ(run_command("check_update"),
            std::make_pair(true, std::string(R"({"version":"0.4.0","notes":"Fixes \"quotes\""})")));
}

TEST_F(UpdateCommands, InstallWithoutAnUpdateDownloadsNothing) {
  configure(key_.public_key_file());
  publish("0.3.0", "", kNew, key_.sign(kNew));
  EXPECT_EQ(run_command("install_update"), std::make_pair(true, std::string("null")));
  // With no update, install_update never requests the package and never restarts.
  EXPECT_EQ(server_->requests().find("GET /pkg/"), std::string::npos);
  EXPECT_EQ(slurp(exe_), kOld);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateCommands, AFailedInstallAnswersItsErrorAndKeepsRunning) {
  configure(key_.public_key_file());
  publish("0.4.0", "", "", key_.sign(kNew), "/pkg/gone");
  // The download's error comes back as the command's answer, and no restart happens.
  EXPECT_EQ(run_command("install_update"),
            std::make_pair(false, std::string("Download request failed with status: 404 File not found")));
  EXPECT_EQ(slurp(exe_), kOld);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateCommands, ASuccessfulInstallRestartsAndNeverAnswers) {
  configure(key_.public_key_file());
  publish("0.4.0", "", kNew, key_.sign(kNew));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The handler waits for the restart to end the process; in this test nothing ends it.
  std::thread([answered] {
    // The handler waits for the restart to end the process. Nothing ends it in this test, so the
    // thread is detached, and answered is shared so it outlives the test.
    run_command("install_update");
    *answered = true;
  }).detach();
  // Waits up to 400 × 50 ms, that is 20 s, for the restart callback.
  for (int i = 0; i < 400 && restarts_ == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(slurp(exe_), kNew);
  std::this_thread::sleep_for(200ms);
  // 200 ms after the restart the command has still not answered.
  EXPECT_FALSE(*answered);
}

}  // namespace
