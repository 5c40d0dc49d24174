#pragma once
// The agent token on the native side: one entry in the OS keychain (the Secret Service
// on the session bus) so a sign-in survives a restart, and one copy in memory so the
// agent keeps working for the rest of the run when the keychain cannot be used.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::store {
class StoreCollection;
}

namespace brenzo::token_vault {

namespace secret {
class Operation;
}

inline constexpr const char* kService = "com.brenzo.desktop-agent";
inline constexpr const char* kAccount = "agent-token";
inline constexpr const char* kStaleMarkerFile = "keychain-token-stale";

struct TokenSaveResult {
  bool persisted = false;
  std::optional<std::string> warning;
};

struct TokenLoadResult {
  std::optional<std::string> token;
  std::optional<std::string> warning;
};

// Durable storage of the token. read_keychain answers nothing when nothing is stored;
// delete_keychain counts nothing stored as done. Errors are the vault's failure texts.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual Result<std::optional<std::string>> read_keychain() = 0;
  virtual Result<void> write_keychain(const std::string& token) = 0;
  virtual Result<void> delete_keychain() = 0;
};

// How long a keychain operation may wait. `call`: each exchange with the Secret Service
// (the D-Bus default); `prompt`: an unlock prompt, which waits for the person at the desk.
struct KeychainLimits {
  std::chrono::milliseconds call{25'000};
  std::chrono::milliseconds prompt{120'000};
};

// The Secret Service entry with attributes service and account in the default collection.
// Each operation connects afresh and lets go at its end, so a restarted keyring daemon is
// simply found again; a locked keyring is unlocked through its own prompt before anything
// is read, written or deleted. A delete counts as done only when a search (locked items
// included) finds nothing left. Operations run one at a time.
//
// `stale_marker` is a file that stands while the keychain may still hold a token that is
// not the one last saved (a write or a delete that did not go through): a read then
// removes that entry instead of answering it, so an older sign-in's token is never handed
// out for a later one.
class OsKeychain : public KeychainBackend {
 public:
  OsKeychain(std::string service, std::string account, std::filesystem::path stale_marker,
             KeychainLimits limits = {});
  Result<std::optional<std::string>> read_keychain() override;
  Result<void> write_keychain(const std::string& token) override;
  Result<void> delete_keychain() override;

  const std::string service;
  const std::string account;
  const std::filesystem::path stale_marker;
  const KeychainLimits limits;

  struct Entry;  // one operation's connection and the entry's attributes

 private:
  Result<Entry> open_keychain_entry(secret::Operation& op);
  std::mutex op_mu_;
};

class TokenVault {
 public:
  explicit TokenVault(std::unique_ptr<KeychainBackend> backend);

  TokenSaveResult save(const std::string& token);
  // Runs the legacy migration on the given stores first, then answers the token from
  // memory, else from the keychain.
  TokenLoadResult load(plugins::store::StoreCollection& stores);
  Result<void> clear();
  void set_cached_token(std::optional<std::string> value);

  std::unique_ptr<KeychainBackend> backend;
  Guarded<std::optional<std::string>> cached_token;
  Guarded<bool> legacy_migrated{false};
};

// The vault start-up registers: an OsKeychain for (com.brenzo.desktop-agent, agent-token)
// with its stale marker in the application data directory, no token in memory, migration
// not yet run.
std::shared_ptr<TokenVault> make_token_vault();

// ---- Legacy migration ----

enum class LegacyMigrationKind { NotNeeded, Migrated, MigratedToMemoryOnly, Stripped };

struct LegacyMigration {
  LegacyMigrationKind kind = LegacyMigrationKind::NotNeeded;
  std::string warning;  // MigratedToMemoryOnly only
};

// "Migrated", "Stripped", "MigratedToMemoryOnly(\"…\")".
std::string debug_text(const LegacyMigration& outcome);
// The text as a double-quoted literal with quote, backslash and non-printables escaped.
std::string quoted_literal(const std::string& text);

// Moves a plain-text session.apiToken of agent-config.json into the vault and removes it
// from the file; its real work happens once per vault. The outcome reaches only stderr
// (and the caller, for tests). Never throws: a token load goes on whatever the store file holds.
LegacyMigration migrate_legacy_token(TokenVault& vault, plugins::store::StoreCollection& stores) noexcept;

inline constexpr const char* kLegacyStoreFile = "agent-config.json";

}  // namespace brenzo::token_vault
