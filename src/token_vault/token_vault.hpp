#pragma once
// The agent token on the native side: one entry in the OS keychain (the Secret Service
// on the session bus) so a sign-in survives a restart, and one copy in memory so the
// agent keeps working for the rest of the run when the keychain cannot be used.
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace brenzo::plugins::store {
class StoreCollection;
}

namespace brenzo::token_vault {

inline constexpr const char* kService = "com.brenzo.desktop-agent";
inline constexpr const char* kAccount = "agent-token";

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

// The Secret Service entry with attributes service and account in the default collection.
// Holds no handle between operations; the connection to the Secret Service is made once
// per process (by the first operation) and its failure stays for the life of the process.
class OsKeychain : public KeychainBackend {
 public:
  OsKeychain(std::string service, std::string account);
  Result<std::optional<std::string>> read_keychain() override;
  Result<void> write_keychain(const std::string& token) override;
  Result<void> delete_keychain() override;

  const std::string service;
  const std::string account;

 private:
  struct Entry;
  Result<Entry> open_keychain_entry();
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

// The vault start-up registers: an OsKeychain for (com.brenzo.desktop-agent, agent-token),
// no token in memory, migration not yet run.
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
