#pragma once
// The policy's source expression for one script: "'sha256-" + Base64(SHA-256(bytes)) + "'".
// Shared by the build-time embedding tool and the shell.
#include <glib.h>

#include <string>
#include <string_view>

namespace brenzo::shell {

inline std::string script_hash(std::string_view bytes) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(c, digest, &len);
  g_checksum_free(c);
  gchar* b64 = g_base64_encode(digest, len);
  std::string r = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return r;
}

}  // namespace brenzo::shell
