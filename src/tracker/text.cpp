#include "tracker/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

namespace brenzo::tracker::text {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    need = 1, cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    if (i == 0 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += d.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.len;
  }
  return true;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_letter_or_digit(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view s) {
  // The root locale: a Turkish desktop locale must not turn "GITHUB" into "gıthub".
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  static const std::unique_ptr<UCaseMap, Close> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, Close>(ucasemap_open("", 0, &err));
  }();
  const std::string src = from_utf8_lossy(s);
  if (src.empty()) return src;
  std::string out(src.size() * 3 + 4, '\0');
  if (map) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                           static_cast<int32_t>(src.size()), &err);
    if (U_SUCCESS(err) && n >= 0 && static_cast<std::size_t>(n) <= out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  // Without ICU's case map (it failed to open) fall back to simple per-character mapping.
  out.clear();
  for (std::size_t pos = 0; pos < src.size();) {
    const Decoded d = decode_at(src, pos);
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    pos += d.len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Decoded d = decode_at(s, start);
    if (!d.valid || !is_white_space(d.cp)) break;
    start += d.len;
  }
  std::size_t end = start;  // one past the last character that is not whitespace
  for (std::size_t pos = start; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    pos += d.len;
    if (!d.valid || !is_white_space(d.cp)) end = pos;
  }
  return s.substr(start, end - start);
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (equals_ascii_nocase(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace brenzo::tracker::text
