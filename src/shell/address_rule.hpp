#pragma once
// Which addresses the agent hands to the desktop's handler: the shell's open command and
// the main view's links to the outside share this one rule.
//
// It accepts exactly what the pattern ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ finds in
// ECMAScript syntax: a scheme prefix, a word character (ASCII letter, digit or "_"), then at
// least one character that is not a line terminator ("\n" or "\r"). Since the pattern is
// anchored and its tail may end anywhere, only the first characters after the prefix
// decide, so the check reads a fixed number of bytes whatever the address's length.
#include <string_view>

namespace brenzo::shell {

inline bool openable_address(std::string_view address) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = address.substr(prefix.size());
    // \w+ may take just its first character, and . then needs the next one.
    return rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

}  // namespace brenzo::shell
