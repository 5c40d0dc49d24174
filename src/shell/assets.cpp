#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <cstring>
#include <vector>

namespace brenzo::shell {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  for (size_t i = 0; i < table.count; ++i) {
    if (key == table.entries[i].key) return &table.entries[i];
  }
  return nullptr;
}

std::optional<std::string> decode_asset(const AssetEntry& entry) {
  std::string plain(entry.plain_size, '\0');
  size_t out_size = plain.size();
  auto r = BrotliDecoderDecompress(entry.size, entry.data, &out_size, reinterpret_cast<uint8_t*>(plain.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.plain_size) return std::nullopt;
  return plain;
}

std::string normalize_asset_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  if (out.empty()) return "/index.html";
  return out;
}


}  // namespace brenzo::shell
