#pragma once
// One store file on disk (internal to the store plugin).
#include <filesystem>
#include <string>

#include "platform/result.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {

// The file's JSON object: an empty object when the file is missing, or when it is not a
// JSON object (it is then moved aside with a time suffix and one stderr line).
Result<Json> read_store_file(const std::filesystem::path& file);

// Writes bytes through a 0600 temporary file beside the target and a rename; creates the
// directory 0700 when missing.
Result<void> write_store_file(const std::filesystem::path& file, const std::string& bytes);

// Pretty-printed with an indent of two spaces.
std::string render(const Json& data);

}  // namespace brenzo::plugins::store
