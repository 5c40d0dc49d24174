#pragma once
// The one JSON type of the agent, and the parser for text that comes from outside.
//
// Json keeps object members in insertion order (records come out in their field order,
// values handed to us come back as given) with a hash index (platform/indexed_map.hpp),
// so parsing or building an object is linear in its size. Duplicate keys in parsed text:
// the first position and the last value, as the page's JSON.parse does.
//
// Parsing, destroying and walking with iterators are iterative in nlohmann::json, but
// copying, comparing and writing a value recurse once per level. Text from outside is
// therefore parsed with parse_bounded, which refuses anything nested deeper than a limit.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/indexed_map.hpp"
#include "platform/result.hpp"

namespace brenzo {

using Json = nlohmann::basic_json<IndexedMap>;

// Far beyond any value the page or a server sends for real, and shallow enough that the
// recursive operations stay within a few hundred kilobytes of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

inline std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

namespace json_detail {

// nlohmann's own tree builder, stopped at the first array or object beyond the limit.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  BoundedBuilder(Json& root, std::size_t max_depth) : json_sax_dom_parser(root, true), max_depth_(max_depth) {}
  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool end_object() { return leave() && json_sax_dom_parser::end_object(); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_array() { return leave() && json_sax_dom_parser::end_array(); }
  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace json_detail

// The value of text, or why there is none: the parser's message, or too_deep_text. A value
// of depth 1 is an object or array holding only scalars.
inline Result<Json> parse_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  Json root;
  json_detail::BoundedBuilder builder(root, max_depth);
  try {
    if (Json::sax_parse(text, &builder)) return root;
  } catch (const Json::exception& e) {
    // Includes numbers out of range ("1e400"), which nlohmann reports as out_of_range.
    return fail(std::string(e.what()));
  }
  if (builder.too_deep()) return fail(too_deep_text(max_depth));
  return fail(std::string("the text is not JSON"));
}

// Writes v as JSON text at the end of out, without building a string of its own first: compact
// (indent < 0) or pretty-printed with `indent` spaces a level, starting at `current_indent`
// spaces (a value that sits inside an object written by hand). Bytes that are not UTF-8 become
// U+FFFD instead of failing the write.
inline void append_json(std::string& out, const Json& v, int indent = -1, unsigned current_indent = 0) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  if (indent < 0) writer.dump(v, false, false, 0);
  else writer.dump(v, true, false, static_cast<unsigned>(indent), current_indent);
}

}  // namespace brenzo
