// ASCII letter case: names of variables, headers, extensions, file names and bind paths compare
// ignoring the case of ASCII letters only, whatever the C library's locale says.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Control characters: C0 and DEL.
constexpr bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// How a byte of outside text stands in a log line: a control character other than a tab (which
// could end the line or move it) is shown as '?'.
constexpr char shownInLogLine(char c) {
  return isAsciiControl(static_cast<unsigned char>(c)) && c != '\t' ? '?' : c;
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace base
