// Minisign-format signatures with libsodium. A signature file is four lines:
//   untrusted comment: …
//   Base64("Ed" or "ED", key id[8], signature[64])       "ED": the data is BLAKE2b-512 pre-hashed
//   trusted comment: …
//   Base64(global signature[64] over signature[64] + the trusted comment's text)
// and a public key is "untrusted comment: …" then Base64("Ed", key id[8], key[32]).
#include <sodium.h>

#include <cstring>
#include <sstream>

#include "shell/plugins/updater.hpp"

namespace brenzo::plugins::updater {
namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::optional<std::string> from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only the line end goes: the trusted comment is signed byte for byte.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::optional<PublicKey> key_from_line(const std::string& line) {
  auto raw = from_base64(line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

}  // namespace

Result<PublicKey> parse_public_key(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty()) return fail("the updater has no public key set");
  auto lines = lines_of(t);
  // The key file as it is: the key is the line after the comment.
  if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) == 0) {
    if (auto k = key_from_line(lines[1])) return *k;
  }
  if (lines.size() == 1) {
    if (auto k = key_from_line(lines[0])) return *k;
    // The key file as one Base64 text.
    if (auto file = from_base64(lines[0]); file && file->find("untrusted comment:") == 0) {
      return parse_public_key(*file);
    }
  }
  return fail("the updater's public key is not a valid minisign public key");
}

Result<void> verify_signature(const PublicKey& key, const std::string& signature_file, std::string_view data) {
  if (!sodium_ready()) return fail("the signature check is not available");
  std::string sig_text = trim(signature_file);
  // Some manifests carry the signature file as one Base64 text.
  if (sig_text.find('\n') == std::string::npos) {
    if (auto decoded = from_base64(sig_text)) sig_text = *decoded;
  }
  auto lines = lines_of(sig_text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0) {
    return fail("the update's signature is not a valid minisign signature");
  }
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail("the update's signature is not a valid minisign signature");
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return fail("the update's signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0) {
    return fail("the update was signed with a different key than the updater's public key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key);
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key);
  }
  if (bad) return fail("the update's signature does not match its package");
  // The trusted comment is signed too, so it cannot be swapped under a valid signature.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += lines[2].substr(std::strlen("trusted comment: "));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key)) {
    return fail("the update's signature has a forged trusted comment");
  }
  return {};
}

}  // namespace brenzo::plugins::updater
