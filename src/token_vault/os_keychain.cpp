// The keychain entry over libsecret. The token lives in one Secret Service item with the
// attributes service and account (no schema name, so other tools find it by the same two
// attributes) in the default collection.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "platform/glib_ptr.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

struct HashTableUnref {
  void operator()(GHashTable* t) const { if (t) g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { if (v) secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr const char* kLabel = "Brenzotrak Agent sign-in token";

// The connection to the Secret Service, made by the first keychain operation of the
// process. Whether it worked stays so until the process ends: a keychain that was not
// there at the first try is not looked for again on every call.
struct Client {
  GObjectPtr<SecretService> service;
  std::string no_store_text;
};

const Client& client() {
  static const Client* c = [] {
    auto* made = new Client;  // lives as long as the process
    GError* raw = nullptr;
    SecretService* svc = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &raw);
    GErrorPtr err(raw);
    if (svc) {
      made->service = GObjectPtr<SecretService>::adopt(svc);
    } else {
      made->no_store_text = "no default credential store is set (the Secret Service could not be reached: " +
                            error_text(err.get()) + ")";
    }
    return made;
  }();
  return *c;
}

// UTF-8 as a string type sees it: NUL bytes are characters like any other.
bool valid_utf8(const char* data, size_t len) {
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

}  // namespace

struct OsKeychain::Entry {
  SecretService* service;  // owned by the process-wide client
  AttributesPtr attributes;
};

OsKeychain::OsKeychain(std::string service_name, std::string account_name)
    : service(std::move(service_name)), account(std::move(account_name)) {}

Result<OsKeychain::Entry> OsKeychain::open_keychain_entry() {
  const Client& c = client();
  if (!c.service) return fail("OS keychain unavailable: " + c.no_store_text);
  AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  if (!attrs) return fail("OS keychain unavailable: could not build the entry's attributes");
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(account.c_str()));
  return Entry{c.service.get(), std::move(attrs)};
}

Result<std::optional<std::string>> OsKeychain::read_keychain() {
  auto entry = open_keychain_entry();
  if (!entry) return fail(entry.error());
  constexpr const char* kPrefix = "could not read from the OS keychain: ";
  GError* raw = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ItemListPtr items(secret_service_search_sync(entry->service, nullptr, entry->attributes.get(), flags, nullptr, &raw));
  GErrorPtr err(raw);
  if (err) return fail(kPrefix + error_text(err.get()));
  guint count = g_list_length(items.get());
  if (count == 0) return std::optional<std::string>{};
  if (count > 1) {
    return fail(std::string(kPrefix) + "found " + std::to_string(count) + " matching entries where one was expected");
  }
  auto* item = static_cast<SecretItem*>(items.get()->data);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return fail(std::string(kPrefix) + "the entry is locked or its secret could not be loaded");
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  if (!valid_utf8(data, len)) return fail(std::string(kPrefix) + "the stored value is not valid UTF-8 text");
  return std::optional<std::string>(std::string(data, len));
}

Result<void> OsKeychain::write_keychain(const std::string& token) {
  auto entry = open_keychain_entry();
  if (!entry) return fail(entry.error());
  ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  GError* raw = nullptr;
  // Storing with the same attributes in the same collection replaces the earlier item.
  gboolean ok = secret_service_store_sync(entry->service, nullptr, entry->attributes.get(), SECRET_COLLECTION_DEFAULT,
                                          kLabel, value.get(), nullptr, &raw);
  GErrorPtr err(raw);
  if (!ok) return fail("could not write to the OS keychain: " + error_text(err.get()));
  return {};
}

Result<void> OsKeychain::delete_keychain() {
  auto entry = open_keychain_entry();
  if (!entry) return fail(entry.error());
  GError* raw = nullptr;
  // FALSE without an error means nothing matched, which counts as deleted.
  secret_service_clear_sync(entry->service, nullptr, entry->attributes.get(), nullptr, &raw);
  GErrorPtr err(raw);
  if (err) return fail("could not delete from the OS keychain: " + error_text(err.get()));
  return {};
}

}  // namespace brenzo::token_vault
