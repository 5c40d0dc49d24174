#pragma once
// Self-update: a release manifest fetched from the configured endpoints, the package
// downloaded to a private file beside the running executable and checked there against an
// Ed25519 signature (minisign format) with the configured public key, then put in place of
// the executable in one rename. Nothing unverified is put in place, made executable or run,
// and a download that fails or breaks off leaves no file behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

#include "platform/fd.hpp"
#include "platform/mapped_file.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::updater {

using Json = brenzo::Json;

inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";

// The configuration's updater section, and how long each request may take in all, however
// slowly its server answers: the manifest is small, the package gets room for a slow line.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::chrono::milliseconds manifest_time_limit = std::chrono::seconds(60);
  std::chrono::milliseconds package_time_limit = std::chrono::minutes(30);
};
Result<Settings> read_settings(const Json& section);


// ---- versions ---------------------------------------------------------

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
Result<Version> parse_version(std::string_view text);  // an optional leading "v" is taken
// Semantic-version precedence: <0, 0, >0.
int compare(const Version& a, const Version& b);

// ---- signatures -------------------------------------------------------

struct PublicKey {
  uint8_t key_id[8];
  uint8_t key[32];
};
// A minisign public key: the whole key file, its Base64 line alone, or the Base64 of the file.
Result<PublicKey> parse_public_key(const std::string& text);
// Checks a minisign signature file (Ed25519, plain or pre-hashed with BLAKE2b-512, and the
// trusted comment's global signature) over data.
Result<void> verify_signature(const PublicKey& key, const std::string& signature_file, std::string_view data);

// ---- the update ---------------------------------------------------------

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the text of the package's signature file
};

// The manifest: {"version", "notes"?, "pub_date"?, "platforms": {"<target>": {"url", "signature"}}}.
// Answers nothing when its version is not newer than current.
Result<std::optional<Update>> read_manifest(const std::string& body, const Version& current, const std::string& target);

// Only https, except plain http to this machine's loopback address (127.0.0.1, ::1, localhost),
// where nothing travels over a network.
Result<void> check_transport(const std::string& url);

struct Environment {
  std::string current_version;
  std::string target;                 // e.g. "linux-x86_64"
  std::filesystem::path executable;   // what an installation replaces
};
// This process: its version, "linux-<arch>", and shell::this_executable() (the AppImage it runs
// from, else /proc/self/exe; never an image whose variables another application handed down).
Environment environment_for_this_process(const std::string& current_version);

class Updater {
 public:
  // Fails with kNoEndpoints without endpoints, or when an endpoint is not an allowed address.
  static Result<Updater> create(const Settings& settings, Environment env);

  // Asks each endpoint in turn ({{current_version}}, {{target}} and {{arch}} filled in);
  // 204 or an older/equal version means no update.
  Result<std::optional<Update>> check() const;

  // Downloads, verifies and installs; the callbacks see the progress (bytes so far, total or 0) and the end.
  Result<void> download_and_install(const Update& update, const std::function<void(uint64_t, uint64_t)>& on_chunk,
                                    const std::function<void()>& on_finished) const;

  const Environment& environment() const { return env_; }

 private:
  Updater(Settings s, Environment e) : settings_(std::move(s)), env_(std::move(e)) {}
  Settings settings_;
  Environment env_;
};

// What the plugin started with, for the update commands: the settings (none before, which
// answers kNoEndpoints), this process's environment and how the application restarts.
struct Environment;
void configure(Settings s, Environment env, std::function<void()> restart);
Settings configured_settings();
Environment configured_environment();
// Asks the application to restart with the installed executable (exec_self without a hook).
void restart();

// A package on its way in: a private file (0600, created exclusively) beside the file it is
// to replace, removed again unless install() puts it in place, and locked while it lives.
class StagedFile {
 public:
  static Result<StagedFile> beside(const std::filesystem::path& target);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Result<void> truncate();
  Result<void> append(const char* data, size_t n);
  // The bytes written so far, mapped read-only (for the signature check).
  Result<MappedFile> contents() const;
  // Flushes the file, gives it the target's mode (0755 when there is none) and renames it
  // over the target; from then on it is no longer removed.
  Result<void> install();

  const std::filesystem::path& path() const { return path_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path path, Fd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path target_;
  std::filesystem::path path_;  // empty once installed
  Fd fd_;
};

// Removes the staged files that downloads cut short by a quit or a crash left beside the
// executable: regular files of ours under the staged name whose lock no download holds (one
// still running, in this or another process, keeps its file). Answers how many went.
size_t remove_abandoned_downloads(const std::filesystem::path& executable);

// Replaces this process with the (new) executable, with the arguments it was started with and
// the environment the user gave it: without the shell's own lean settings, which the new
// process sets again and would otherwise take for the user's. Answers only when exec failed.
std::string exec_self(const std::filesystem::path& executable);

}  // namespace brenzo::plugins::updater
