#pragma once
// Self-update: a release manifest fetched from the configured endpoints, the package
// downloaded and checked against an Ed25519 signature (minisign format) with the
// configured public key, then put in place of the running executable in one rename.
// Nothing is written next to the executable before the signature has been verified.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brenzo::plugins::updater {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";

// The configuration's updater section.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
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
Result<void> verify_signature(const PublicKey& key, const std::string& signature_file, const std::string& data);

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
// This process: its version, "linux-<arch>", the AppImage when it runs from one, else /proc/self/exe.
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

// Replaces target with bytes: a temporary file beside it, flushed, given target's mode, renamed over it.
Result<void> replace_file(const std::filesystem::path& target, const std::string& bytes);

// Replaces this process with the (new) executable, with the arguments it was started with.
// Answers only when exec failed.
std::string exec_self(const std::filesystem::path& executable);

}  // namespace brenzo::plugins::updater
