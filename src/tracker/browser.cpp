#include "tracker/browser.hpp"

#include <algorithm>
#include <vector>

#include "tracker/text.hpp"

namespace brenzo::tracker {
namespace {

using text::decode_at;
using text::trim;

std::string remove_zero_width(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t pos = 0; pos < title.size();) {
    const auto d = decode_at(title, pos);
    const bool invisible = d.valid && std::find(ZERO_WIDTH_CHARS.begin(), ZERO_WIDTH_CHARS.end(), d.cp) !=
                                          ZERO_WIDTH_CHARS.end();
    if (!invisible) out.append(title.substr(pos, d.len));
    pos += d.len;
  }
  return out;
}

std::string cut_browser_name(std::string s) {
  for (auto sep : BROWSER_SUFFIX_SEPARATORS) {
    const auto at = s.rfind(sep);
    if (at == std::string::npos) continue;
    const auto tail = trim(std::string_view(s).substr(at + sep.size()));
    const bool is_name = std::any_of(BROWSER_NAMES.begin(), BROWSER_NAMES.end(),
                                     [&](std::string_view name) { return text::equals_ascii_nocase(tail, name); });
    if (is_name) return std::string(trim(std::string_view(s).substr(0, at)));
  }
  return s;
}

bool is_profile_label(const std::string& lowered) {
  if (lowered.starts_with(PROFILE_PREFIX)) return true;
  return std::find(PROFILE_LABELS.begin(), PROFILE_LABELS.end(), lowered) != PROFILE_LABELS.end();
}

std::string cut_profile(std::string s, std::string_view sep) {
  const auto at = s.rfind(sep);
  if (at == std::string::npos) return s;
  const auto tail = text::to_lower(trim(std::string_view(s).substr(at + sep.size())));
  if (!is_profile_label(tail)) return s;
  return std::string(trim(std::string_view(s).substr(0, at)));
}

std::string cut_tab_count(std::string s) {
  // Only the first " and " decides: "A and B and 3 more pages" keeps just "A".
  const auto at = text::find_ascii_nocase(s, " and ");
  if (at == std::string::npos) return s;
  if (text::find_ascii_nocase(s, "more page", at) == std::string::npos) return s;
  return std::string(trim(std::string_view(s).substr(0, at)));
}

// Words at runs of whitespace; never empty.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode_at(s, pos);
    const bool space = d.valid && text::is_white_space(d.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// The word without the characters at either end that are neither letters/digits nor in keep.
std::string_view trim_word(std::string_view word, std::string_view keep) {
  auto kept = [&](const text::Decoded& d) {
    if (!d.valid) return false;
    if (d.cp < 0x80 && keep.find(static_cast<char>(d.cp)) != std::string_view::npos) return true;
    return text::is_letter_or_digit(d.cp);
  };
  std::size_t start = 0;
  while (start < word.size()) {
    const auto d = decode_at(word, start);
    if (kept(d)) break;
    start += d.len;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < word.size();) {
    const auto d = decode_at(word, pos);
    pos += d.len;
    if (kept(d)) end = pos;
  }
  return word.substr(start, end - start);
}

std::optional<std::string> find_web_address(std::string_view title) {
  for (auto word : split_words(title)) {
    const auto trimmed = trim_word(word, URL_WORD_PUNCTUATION);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> find_domain_part(std::string_view title) {
  for (auto sep : TITLE_PART_SEPARATORS) {
    std::size_t start = 0;
    for (;;) {
      const auto at = title.find(sep, start);
      const auto part = trim(title.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (looks_like_domain(part)) return std::string(part);
      if (at == std::string_view::npos) break;
      start = at + sep.size();
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_domain_word(std::string_view title) {
  for (auto word : split_words(title)) {
    const auto trimmed = trim_word(word, "./");
    if (looks_like_domain(trimmed)) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

bool is_browser(std::string_view app_name) {
  const auto name = text::to_lower(app_name);
  return std::any_of(BROWSER_NAMES.begin(), BROWSER_NAMES.end(), [&](std::string_view entry) {
    return name.find(text::to_lower(entry)) != std::string::npos;
  });
}

std::string clean_browser_title(std::string_view title) {
  std::string s = remove_zero_width(title);
  s = cut_browser_name(std::move(s));
  s = cut_profile(std::move(s), " - ");
  s = cut_profile(std::move(s), " \u2014 ");
  return cut_tab_count(std::move(s));
}

std::optional<std::string> infer_browser_url(std::string_view cleaned_title) {
  if (cleaned_title.empty()) return std::nullopt;
  if (auto url = find_web_address(cleaned_title)) return url;
  if (auto part = find_domain_part(cleaned_title)) return part;
  if (auto word = find_domain_word(cleaned_title)) return word;
  return site_for_title(cleaned_title);
}

bool looks_like_domain(std::string_view s) {
  if (s.empty()) return false;
  if (s.find(' ') != std::string_view::npos) return false;
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto label = s.substr(dot + 1);
  label = label.substr(0, label.find('/'));
  if (label.size() < 2 || label.size() > 10) return false;
  for (std::size_t pos = 0; pos < label.size();) {
    const auto d = decode_at(label, pos);
    if (!d.valid || !text::is_letter_or_digit(d.cp)) return false;
    pos += d.len;
  }
  return true;
}

std::optional<std::string> site_for_title(std::string_view title) {
  const auto lowered = text::to_lower(title);
  for (const auto& row : SITE_KEYWORDS) {
    if (lowered.find(row.keyword) != std::string::npos) return std::string(row.domain);
  }
  return std::nullopt;
}

}  // namespace brenzo::tracker
