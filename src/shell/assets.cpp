/*
 * Looks up, decompresses and keys the embedded front-end files. A request path goes through
 * normalize_asset_path to become a table key, find_asset scans the table for an entry with that
 * key, and decode_asset inflates the entry's Brotli stream into a string of its recorded plain
 * size.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <cstring>

namespace brenzo::shell {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // A linear scan in table order that answers the first entry whose key matches exactly; nullptr
  // when none does or the table is empty.
  for (size_t i = 0; i < table.count; ++i) {
    if (key == table.entries[i].key) return &table.entries[i];
  }
  return nullptr;
}

std::optional<std::string> decode_asset(const AssetEntry& entry) {
  std::string plain(entry.plain_size, '\0');
  size_t out_size = plain.size();
  auto r = BrotliDecoderDecompress(entry.size, entry.data, &out_size, reinterpret_cast<uint8_t*>(plain.data()));
  // Both checks are needed: a stream that decodes cleanly but to fewer bytes than plain_size is
  // still refused.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.plain_size) return std::nullopt;
  return plain;
}

std::string normalize_asset_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  // Only "." and ".." segments go, as in a URL; every other character stays, so an empty
  // segment or a trailing "/" makes a key that is not in the table.
  std::string out;
  size_t pos = path.front() == '/' ? 1 : 0;
  for (;;) {
    const size_t next = std::min(path.find('/', pos), path.size());
    const auto seg = path.substr(pos, next - pos);
    const bool last = next == path.size();
    if (seg == "..") {
      const auto slash = out.rfind('/');
      // A ".." with nothing left to remove empties the output, so "/../x" gives "/x"; a final ".."
      // as in "/a/.." leaves "/", which becomes "/index.html".
      out.erase(slash == std::string::npos ? 0 : slash);
      if (last) out += '/';
    } else if (seg == ".") {
      if (last) out += '/';
    } else {
      out.append("/").append(seg);
    }
    if (last) break;
    pos = next + 1;
  }
  return out.empty() || out == "/" ? "/index.html" : out;
}


}  // namespace brenzo::shell
