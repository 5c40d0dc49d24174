// Earlier page versions kept the agent token in plain text in agent-config.json, as
// session.apiToken. This moves such a token into the vault and writes the session back
// without it, so the plain-text copy leaves the disk.
#include <cstdio>

#include "shell/plugins/store.hpp"
#include "token_vault/token_vault.hpp"

namespace brenzo::token_vault {
namespace {

void append_codepoint_escape(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

// Characters shown as escapes: controls, and the invisible format and separator marks.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return false;
  if (cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e)) return false;
  if ((cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return false;
  return true;
}

// Decodes one UTF-8 sequence at i and moves past it; nothing for a malformed one.
std::optional<uint32_t> decode(const std::string& s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xe ? 2 : (b >> 3) == 0x1e ? 3 : -1;
  if (extra < 0 || s.size() - i <= static_cast<size_t>(extra)) return std::nullopt;
  uint32_t cp = b & (0x3fu >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3fu);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

std::string quoted_literal(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    auto cp = decode(text, i);
    if (!cp) {  // a stray byte: shown as its value, never passed through raw
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
      i = start + 1;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(*cp)) out.append(text, start, i - start);
        else append_codepoint_escape(out, *cp);
    }
  }
  out += "\"";
  return out;
}

std::string debug_text(const LegacyMigration& outcome) {
  switch (outcome.kind) {
    case LegacyMigrationKind::NotNeeded: return "NotNeeded";
    case LegacyMigrationKind::Migrated: return "Migrated";
    case LegacyMigrationKind::MigratedToMemoryOnly: return "MigratedToMemoryOnly(" + quoted_literal(outcome.warning) + ")";
    case LegacyMigrationKind::Stripped: return "Stripped";
  }
  return "NotNeeded";
}

namespace {

// Steps 3 to 6 on the opened store, under the migration lock. The store's content is
// changed only by the final set, after the token is safe in the vault.
LegacyMigration move_token(TokenVault& vault, plugins::store::Store& store) {
  auto session = store.get("session");
  if (!session || !session->is_object()) return {};
  auto member = session->find("apiToken");
  if (member == session->end()) return {};
  plugins::store::Json token = *member;
  session->erase(member);

  LegacyMigration outcome;
  if (token.is_string() && !token.get_ref<const std::string&>().empty()) {
    auto saved = vault.save(token.get<std::string>());
    outcome.kind = saved.persisted ? LegacyMigrationKind::Migrated : LegacyMigrationKind::MigratedToMemoryOnly;
    if (!saved.persisted) outcome.warning = saved.warning.value_or("");
  } else {
    outcome.kind = LegacyMigrationKind::Stripped;
  }

  // The reduced session is smaller than the one read, so the store takes it; its answer is
  // checked all the same.
  auto written = store.set("session", *session);
  if (written) written = store.save();
  if (!written) {
    std::fprintf(stderr, "[token-vault] ERROR: could not remove the plain-text token from %s: %s\n", kLegacyStoreFile,
                 written.error().c_str());
  }
  return outcome;
}

LegacyMigration run_migration(TokenVault& vault, plugins::store::StoreCollection& stores) {
  auto opened = stores.load(kLegacyStoreFile);
  if (!opened) {
    std::fprintf(stderr, "[token-vault] ERROR: could not open %s: %s\n", kLegacyStoreFile, opened.error().c_str());
    return {};
  }
  LegacyMigration outcome;
  {
    // Held for the whole move, so a second run waits and then finds the flag set.
    // A poisoned lock is used anyway.
    auto migrated = vault.legacy_migrated.lock();
    if (*migrated) return {};
    outcome = move_token(vault, *opened->second);
    *migrated = true;
  }
  if (outcome.kind != LegacyMigrationKind::NotNeeded) {
    std::fprintf(stderr, "[token-vault] legacy token migration: %s\n", debug_text(outcome).c_str());
  }
  return outcome;
}

}  // namespace

// Every token load runs this first and then answers from memory or the keychain whatever
// happened here, so nothing the store file holds may escape as an exception. The store reports
// its own trouble as values; this is the last guard. The flag stays unset, so the next load
// tries again; the exception's text is not written, since it may quote the file's bytes.
LegacyMigration migrate_legacy_token(TokenVault& vault, plugins::store::StoreCollection& stores) noexcept {
  try {
    return run_migration(vault, stores);
  } catch (...) {
    std::fprintf(stderr, "[token-vault] ERROR: the legacy token migration of %s stopped on an unexpected failure\n",
                 kLegacyStoreFile);
    return {};
  }
}

}  // namespace brenzo::token_vault
