#pragma once
// UTF-8 helpers shared by the back-ends and the title rules. Internal to the tracker.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenzo::tracker::text {

// One decoded character. An ill-formed sequence decodes as U+FFFD covering the
// longest prefix of a well-formed sequence (at least one byte), as browsers and
// most decoders do, so a character cut in two turns into a single U+FFFD.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded decode_at(std::string_view s, std::size_t pos);

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 as a whole (NUL bytes allowed).
bool is_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t cp);

// Full, locale-independent lower-case mapping (one character may become two).
std::string to_lower(std::string_view s);

// The text without White_Space at either end.
std::string_view trim(std::string_view s);

// Position of the first match of an ASCII needle, ignoring the case of ASCII letters.
std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace brenzo::tracker::text
