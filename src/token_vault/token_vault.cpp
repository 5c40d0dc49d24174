#include "token_vault/token_vault.hpp"

#include <cstdio>

#include "shell/plugins/store.hpp"

namespace brenzo::token_vault {

TokenVault::TokenVault(std::unique_ptr<KeychainBackend> b) : backend(std::move(b)) {}

std::shared_ptr<TokenVault> make_token_vault() {
  return std::make_shared<TokenVault>(
      std::make_unique<OsKeychain>(kService, kAccount, plugins::store::app_data_dir() / kStaleMarkerFile));
}

// The lock is held only while the value is replaced, never across a keychain call.
// A poisoned lock is used anyway: the value is a plain optional text, never half-changed.
void TokenVault::set_cached_token(std::optional<std::string> value) {
  auto lock = cached_token.lock();
  *lock = std::move(value);
}

TokenSaveResult TokenVault::save(const std::string& token) {
  set_cached_token(token);
  auto written = backend->write_keychain(token);
  if (written) return TokenSaveResult{true, std::nullopt};
  // Leave no older token behind in the keychain that a later start would restore.
  (void)backend->delete_keychain();
  std::fprintf(stderr,
               "[token-vault] ERROR: %s. The agent token is kept in memory for this session only and is NOT "
               "written to disk; sign-in will be required after a restart.\n",
               written.error().c_str());
  return TokenSaveResult{false, written.error()};
}

TokenLoadResult TokenVault::load(plugins::store::StoreCollection& stores) {
  migrate_legacy_token(*this, stores);
  {
    auto lock = cached_token.lock();
    if (*lock) return TokenLoadResult{**lock, std::nullopt};
  }
  auto read = backend->read_keychain();
  if (!read) {
    std::fprintf(stderr, "[token-vault] ERROR: %s. No saved session can be restored.\n", read.error().c_str());
    return TokenLoadResult{std::nullopt, read.error()};
  }
  if (!*read) return TokenLoadResult{};
  set_cached_token(**read);
  return TokenLoadResult{std::move(*read), std::nullopt};
}

Result<void> TokenVault::clear() {
  set_cached_token(std::nullopt);
  auto deleted = backend->delete_keychain();
  if (!deleted) {
    std::fprintf(stderr, "[token-vault] ERROR: %s\n", deleted.error().c_str());
    return fail(deleted.error());
  }
  return {};
}

}  // namespace brenzo::token_vault
