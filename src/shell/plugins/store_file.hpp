#pragma once
// One store file on disk (internal to the store plugin).
#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "platform/result.hpp"
#include "shell/plugins/store.hpp"

namespace brenzo::plugins::store {

// A store's content with the size of its file as render() writes it.
struct StoreContent {
  Members members;
  std::size_t bytes = kEmptyStoreBytes;
};

// The file's JSON object, read in time linear in its size. A missing file gives an empty store;
// so does a file whose content cannot serve as a store's (not JSON, not an object, a number out
// of range, nested deeper than a store may be or larger than max_bytes, not a regular file): it
// is moved aside with a time suffix and one stderr line. The text is looked over whole before a
// tree is built of it, so a file refused costs a few times its size in memory, never its tree.
// Any other failure to open or read it (a lease another process holds, a read error, no file
// descriptor or memory left, a symbolic link whose target is not there) says nothing about the
// content: the file stays untouched and the read fails with the reason.
Result<StoreContent> read_store_file(const std::filesystem::path& file, std::size_t max_bytes);

// Writes bytes through a 0600 temporary file beside the target and a rename; creates the
// directory 0700 when missing. When the file is a symbolic link, the target is the file at the
// end of its chain and the links stay; a chain that ends nowhere or loops fails the write.
Result<void> write_store_file(const std::filesystem::path& file, const std::string& bytes);

// The members as one object, pretty-printed with an indent of two spaces; `bytes` is the size
// expected (kept beside the members), room made for at once.
std::string render(const Entries& members, std::size_t bytes = 0);

enum class Oversize { Depth, Bytes };

// A top-level value starts at an indent of two spaces.
inline constexpr std::size_t kMemberIndent = 2;

// What render() would write for v when v starts at the given indent (in spaces), measured
// without recursion and without rendering; Depth when v nests deeper than max_depth, Bytes as
// soon as the size passes max_bytes.
tl::expected<std::size_t, Oversize> rendered_size(const Json& v, std::size_t indent, std::size_t max_depth,
                                                  std::size_t max_bytes);

// A text looked over whole without keeping any of its values (store_size.cpp).
struct TextOutline {
  bool too_deep = false;      // the look stopped at the first level deeper than max_depth
  bool object = false;        // the outermost value is an object
  std::size_t min_bytes = 0;  // never more than render() would write for it
};
// Throws what nlohmann's tree builder throws for a text that is not JSON.
TextOutline outline_text(const std::string& text, std::size_t max_depth);

// What one top-level member key: value adds to an object's rendered size (see kEmptyStoreBytes).
std::size_t member_bytes(const std::string& key, std::size_t value_bytes);

// The value kept as a member under key, measured first (it is not taken when it nests deeper
// than kMaxValueDepth or its member would pass max_bytes).
tl::expected<StoredValue, Oversize> stored_value(const std::string& key, Json value, std::size_t max_bytes);

}  // namespace brenzo::plugins::store
