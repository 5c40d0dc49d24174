// How large a store's content is written out: a value's size exactly, without rendering it,
// and a text's at least, without building it.
#include <vector>

#include "shell/plugins/store_file.hpp"

namespace brenzo::plugins::store {
namespace {

std::size_t scalar_bytes(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace).size(); }
std::size_t key_bytes(const std::string& key) { return scalar_bytes(Json(key)); }

// A look over the whole text that keeps none of its values: whether it is JSON, nested no deeper
// than a store may be, an object, and at least how large it would be written out. Each member
// is counted as render() writes it (its line's indent, ",\n" or the container's first "\n"), each
// scalar at its shortest (a string as its bytes in quotes, any number one digit), so a text that
// fits is never refused here. A tree of the text can take forty times its size; this look takes
// a frame per level and what the parser holds itself, which is the current token's bytes (for a
// run of brackets and commas, all of them: at most the text once more).
class TextCheck {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TextCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return scalar(4); }
  bool boolean(bool b) { return scalar(b ? 4 : 5); }
  bool number_integer(number_integer_t) { return scalar(1); }
  bool number_unsigned(number_unsigned_t) { return scalar(1); }
  bool number_float(number_float_t, const string_t&) { return scalar(1); }
  bool string(string_t& s) { return scalar(s.size() + 2); }
  bool binary(binary_t&) { return scalar(1); }  // never in JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(string_t& k) {
    member();
    bytes_ += k.size() + 4;  // "key": and the space after it
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  bool too_deep() const { return too_deep_; }
  bool object() const { return object_; }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Level {
    bool object;
    bool has_members = false;
  };
  // A new member of the innermost container, which starts at an indent of 2 per level above it.
  void member() {
    if (levels_.empty()) return;
    const std::size_t indent = 2 * (levels_.size() - 1);
    bytes_ += indent + 4;
    if (!levels_.back().has_members) bytes_ += indent;
    levels_.back().has_members = true;
  }
  // A value: a member of its own in an array, the value of the key just read in an object.
  void value() {
    if (!levels_.empty() && !levels_.back().object) member();
  }
  bool scalar(std::size_t shortest) {
    value();
    bytes_ += shortest;
    return true;
  }
  bool open(bool object) {
    value();
    if (levels_.size() == max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (levels_.empty()) object_ = object;
    levels_.push_back({object});
    bytes_ += 2;
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Level> levels_;
  std::size_t bytes_ = 0;
  bool object_ = false;
  bool too_deep_ = false;
};

}  // namespace

// Follows nlohmann's pretty printer: a non-empty container at indent c with n members writes
// "[\n" or "{\n", each member on its own line at indent c + 2 (an object's as "key": value),
// ",\n" between members, then "\n", indent c and the closing bracket; an empty one is "[]" or "{}".
tl::expected<std::size_t, Oversize> rendered_size(const Json& v, std::size_t indent, std::size_t max_depth,
                                                  std::size_t max_bytes) {
  struct Pending {
    const Json* value;
    std::size_t indent;
    std::size_t depth;
  };
  std::vector<Pending> todo{{&v, indent, 1}};
  std::size_t total = 0;
  while (!todo.empty()) {
    const Pending p = todo.back();
    todo.pop_back();
    const Json& j = *p.value;
    if (!j.is_structured()) {
      total += scalar_bytes(j);
    } else if (p.depth > max_depth) {
      return tl::unexpected(Oversize::Depth);
    } else if (j.empty()) {
      total += 2;
    } else {
      const std::size_t c = p.indent, n = j.size();
      total += n * (c + 4) + c + 2;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (j.is_object()) total += key_bytes(it.key()) + 2;
        todo.push_back({&*it, c + 2, p.depth + 1});
      }
    }
    if (total > max_bytes) return tl::unexpected(Oversize::Bytes);
  }
  return total;
}

// A top-level member adds its line ("  " + key + ": " + value) and the ",\n" that joins it
// to the others; the object's own "{\n" and "\n}" stay with kEmptyStoreBytes.
std::size_t member_bytes(const std::string& key, std::size_t value_bytes) { return key_bytes(key) + value_bytes + 6; }

tl::expected<StoredValue, Oversize> stored_value(const std::string& key, Json value, std::size_t max_bytes) {
  auto size = rendered_size(value, kMemberIndent, kMaxValueDepth, max_bytes);
  if (!size) return tl::unexpected(size.error());
  const std::size_t bytes = member_bytes(key, *size);
  if (bytes > max_bytes) return tl::unexpected(Oversize::Bytes);
  return StoredValue{std::make_shared<const Json>(std::move(value)), bytes};
}

TextOutline outline_text(const std::string& text, std::size_t max_depth) {
  TextCheck check(max_depth);
  TextOutline out;
  out.too_deep = !Json::sax_parse(text, &check) && check.too_deep();
  out.object = check.object();
  out.min_bytes = check.bytes();
  return out;
}

}  // namespace brenzo::plugins::store
