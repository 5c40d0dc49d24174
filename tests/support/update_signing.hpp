/*
 * Makes a throwaway Ed25519 key pair with libsodium and writes minisign-format public key and
 * signature files for it. The constructor fills the key pair and a random 8-byte key id. Both
 * outputs embed that same id, so a verifier can match a signature to its key. Each signature file
 * also carries a second signature that ties its trusted comment to the first.
 */
#pragma once
// A minisign-style key pair made with libsodium, for signing the updates a test serves.
#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace brenzo::testing {

// The length sodium computes includes room for a terminating NUL, so the string is trimmed back to
// the characters actually written.
inline std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class UpdateKey {
 public:
  UpdateKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    // The id is random per instance, so signatures from one UpdateKey never carry the id of
    // another key's file.
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
  }

  // The public key file, as a release pipeline would publish it.
  std::string public_key_file() const {
    // The second line decodes to 42 bytes: the two-byte algorithm tag "Ed", the 8-byte id and the
    // 32-byte public key.
    return "untrusted comment: minisign public key " + std::to_string(id_[0]) + "\n" +
           to_base64("Ed" + std::string(reinterpret_cast<const char*>(id_), 8) +
                     std::string(reinterpret_cast<const char*>(pk_), 32)) +
           "\n";
  }

  // The signature file of data: pre-hashed (BLAKE2b-512, "ED") unless legacy is asked for.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1765600000\tfile:package") const {
    unsigned char sig[64];
    // Pre-hashed mode signs the unkeyed 64-byte BLAKE2b digest and is tagged "ED"; legacy mode
    // signs the data itself and is tagged "Ed".
    if (prehashed) {
      unsigned char hash[64];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk_);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    }
    const std::string sig_bytes(reinterpret_cast<const char*>(sig), 64);
    // The global signature covers the 64 file-signature bytes followed by the trusted comment, so
    // editing the comment invalidates it.
    const std::string signed_comment = sig_bytes + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), sk_);
    return "untrusted comment: signature from the test key\n" +
           to_base64(std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id_), 8) +
                     sig_bytes) +
           "\ntrusted comment: " + trusted + "\n" + to_base64(std::string(reinterpret_cast<const char*>(global), 64)) +
           "\n";
  }

 private:
  unsigned char pk_[32];
  // libsodium's Ed25519 secret key is 64 bytes long.
  unsigned char sk_[64];
  unsigned char id_[8];
};

}  // namespace brenzo::testing
