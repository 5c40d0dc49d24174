#pragma once
// The front end's files, compiled into the program Brotli-compressed, and the
// content security policy that goes with the entry page.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/script_hash.hpp"

namespace brenzo::shell {

struct AssetEntry {
  const char* key;  // "/path" below the front end's output folder
  const unsigned char* data;  // Brotli stream
  size_t size;
  const char* content_type;
  size_t plain_size;
};

struct AssetTable {
  const AssetEntry* entries = nullptr;
  size_t count = 0;
  std::vector<std::string> script_hashes;  // "'sha256-…'", sorted
};

// The table generated at build time from frontend/dist.
const AssetTable& embedded_assets();
// The 32x32 RGBA default icon (4096 bytes) generated from icons/32x32.png.
const unsigned char* default_icon_rgba();
inline constexpr int kDefaultIconSize = 32;

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// Decodes one stored file; nullopt when the stream is damaged.
std::optional<std::string> decode_asset(const AssetEntry& entry);

// The table key of a request path: query and fragment cut, "." and ".." segments removed
// as in a URL ("/a/./b/../c?x#y" -> "/a/c"), nothing else changed; "/" becomes "/index.html".
// Never touches the disk: the answer is only a key for the table.
std::string normalize_asset_path(std::string_view path);


}  // namespace brenzo::shell
