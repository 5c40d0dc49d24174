// The keychain entry over libsecret. The token lives in one Secret Service item with the
// attributes service and account (no schema name, so other tools find it by the same two
// attributes) in the default collection.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/glib_ptr.hpp"
#include "token_vault/secret_calls.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

namespace fs = std::filesystem;

struct HashTableUnref {
  void operator()(GHashTable* t) const { if (t) g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { if (v) secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr const char* kLabel = "Brenzotrak Agent sign-in token";
constexpr const char* kReadPrefix = "could not read from the OS keychain: ";
constexpr const char* kWritePrefix = "could not write to the OS keychain: ";
constexpr const char* kDeletePrefix = "could not delete from the OS keychain: ";
constexpr const char* kNotUnlocked = "the keychain is locked and was not unlocked";
constexpr const char* kMarkerText =
    "The agent token in the OS keychain may be left from an earlier sign-in.\n"
    "The agent removes it before it reads the keychain again.\n";

// UTF-8 as a string type sees it: NUL bytes are characters like any other.
bool valid_utf8(const std::string& text) {
  const char* data = text.data();
  size_t len = text.size();
  size_t start = 0;
  while (start <= len) {
    const void* nul = std::memchr(data + start, '\0', len - start);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : len;
    if (end > start && !g_utf8_validate(data + start, static_cast<gssize>(end - start), nullptr)) return false;
    if (!nul) break;
    start = end + 1;
  }
  return true;
}

// ---- The stale marker: a plain file, no secret in it ----

bool marker_stands(const fs::path& marker) {
  std::error_code ec;
  return fs::exists(marker, ec);
}

void raise_marker(const fs::path& marker) {
  if (marker_stands(marker)) return;
  std::error_code ec;
  if (fs::create_directories(marker.parent_path(), ec)) fs::permissions(marker.parent_path(), fs::perms::owner_all, ec);
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, kMarkerText, std::strlen(kMarkerText)) >= 0;
  int saved = errno;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "[token-vault] ERROR: could not write %s: %s\n", marker.c_str(), std::strerror(saved));
  }
}

void drop_marker(const fs::path& marker) {
  std::error_code ec;
  if (!fs::remove(marker, ec) && ec) {
    std::fprintf(stderr, "[token-vault] ERROR: could not remove %s: %s\n", marker.c_str(), ec.message().c_str());
  }
}

}  // namespace

struct OsKeychain::Entry {
  secret::Service service;
  AttributesPtr attributes;
};

namespace {

using Entry = OsKeychain::Entry;

// Through the Secret Service's own prompt where the desktop has one; a prompt that is
// refused, or that the service could not show, leaves the objects locked.
Result<void> unlock(secret::Operation& op, const Entry& e, const std::vector<GDBusProxy*>& objects,
                    const KeychainLimits& limits) {
  auto unlocked = secret::unlock(op, e.service, objects, limits.prompt);
  if (!unlocked) return fail(unlocked.error());
  if (*unlocked < objects.size()) return fail(kNotUnlocked);
  return {};
}

// Deletes every matching item, unlocking locked ones first. Done only when a search that
// includes locked items finds nothing left; otherwise the text says why.
Result<void> remove_entries(secret::Operation& op, const Entry& e, const KeychainLimits& limits) {
  auto items = secret::search_all(op, e.service, e.attributes.get(), limits.call);
  if (!items) return fail(items.error());
  if (items->empty()) return {};
  std::vector<GDBusProxy*> locked;
  for (auto& item : *items) {
    if (secret_item_get_locked(item.get())) locked.push_back(G_DBUS_PROXY(item.get()));
  }
  std::optional<std::string> why;
  if (!locked.empty()) {
    if (auto unlocked = unlock(op, e, locked, limits); !unlocked) why = unlocked.error();
  }
  for (auto& item : *items) {
    if (why && secret_item_get_locked(item.get())) continue;  // still locked: a delete would only be refused
    auto deleted = secret::delete_item(op, item.get(), limits.call);
    if (!deleted && !why) why = deleted.error();
  }
  auto left = secret::search_all(op, e.service, e.attributes.get(), limits.call);
  if (!left) return fail(left.error());
  if (left->empty()) return {};
  return fail(why.value_or(std::to_string(left->size()) + " matching entries are still stored"));
}

}  // namespace

OsKeychain::OsKeychain(std::string service_name, std::string account_name, fs::path marker, KeychainLimits l)
    : service(std::move(service_name)), account(std::move(account_name)), stale_marker(std::move(marker)), limits(l) {}

Result<OsKeychain::Entry> OsKeychain::open_keychain_entry(secret::Operation& op) {
  auto connected = secret::Service::open(op, limits.call);
  if (!connected) return fail("OS keychain unavailable: " + connected.error());
  AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(account.c_str()));
  return Entry{std::move(*connected), std::move(attrs)};
}

Result<std::optional<std::string>> OsKeychain::read_keychain() {
  std::lock_guard lock(op_mu_);
  secret::Operation op;
  auto entry = open_keychain_entry(op);
  if (!entry) return fail(entry.error());
  if (marker_stands(stale_marker)) {
    // Whatever is stored is not the token last saved: it goes, and nothing is answered.
    auto removed = remove_entries(op, *entry, limits);
    if (!removed) return fail(kReadPrefix + ("a token from an earlier sign-in could not be removed: " + removed.error()));
    drop_marker(stale_marker);
    return std::optional<std::string>{};
  }
  auto items = secret::search_all(op, entry->service, entry->attributes.get(), limits.call);
  if (!items) return fail(kReadPrefix + items.error());
  if (items->empty()) return std::optional<std::string>{};
  if (items->size() > 1) {
    return fail(kReadPrefix + ("found " + std::to_string(items->size()) + " matching entries where one was expected"));
  }
  SecretItem* item = items->front().get();
  if (secret_item_get_locked(item)) {
    auto unlocked = unlock(op, *entry, {G_DBUS_PROXY(item)}, limits);
    if (!unlocked) return fail(kReadPrefix + unlocked.error());
  }
  auto secret = secret::load_secret(op, item, limits.call);
  if (!secret) return fail(kReadPrefix + secret.error());
  if (!valid_utf8(*secret)) return fail(std::string(kReadPrefix) + "the stored value is not valid UTF-8 text");
  return std::optional<std::string>(std::move(*secret));
}

Result<void> OsKeychain::write_keychain(const std::string& token) {
  std::lock_guard lock(op_mu_);
  raise_marker(stale_marker);  // until the new token is known to be stored
  secret::Operation op;
  auto entry = open_keychain_entry(op);
  if (!entry) return fail(entry.error());
  auto collection = secret::default_collection(op, entry->service, limits.call);
  if (!collection) return fail(kWritePrefix + collection.error());
  // Without a default collection the service makes one, which asks the person for a password.
  const char* target = SECRET_COLLECTION_DEFAULT;
  auto limit = limits.prompt;
  auto wait = secret::Wait::Prompt;
  if (*collection) {
    if (auto unlocked = unlock(op, *entry, {G_DBUS_PROXY(collection->get())}, limits); !unlocked) {
      return fail(kWritePrefix + unlocked.error());
    }
    target = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection->get()));
    limit = limits.call;
    wait = secret::Wait::Service;
  }
  ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  // Storing with the same attributes in the same collection replaces the earlier item.
  auto stored = secret::store(op, entry->service, entry->attributes.get(), target, kLabel, value.get(), limit, wait);
  if (!stored) return fail(kWritePrefix + stored.error());
  drop_marker(stale_marker);
  return {};
}

Result<void> OsKeychain::delete_keychain() {
  std::lock_guard lock(op_mu_);
  raise_marker(stale_marker);  // until nothing is known to be left
  secret::Operation op;
  auto entry = open_keychain_entry(op);
  if (!entry) return fail(entry.error());
  auto removed = remove_entries(op, *entry, limits);
  if (!removed) return fail(kDeletePrefix + removed.error());
  drop_marker(stale_marker);
  return {};
}

}  // namespace brenzo::token_vault
