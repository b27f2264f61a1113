// The messages of the module's diagnostic lines, without the time and level in front of each:
//   "2026-12-24T08:01:22.123Z error Could not get ipc\n"  ->  "Could not get ipc\n"
// Lines without that prefix are kept as they are. Header-only, platform-free.
#pragma once

#include <string>

namespace fcgitest {

inline bool startsWithLogPrefix(const std::string& text, size_t at) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ, then a blank, the level word and a blank.
  return text.size() >= at + 25 && text[at + 4] == '-' && text[at + 7] == '-' && text[at + 10] == 'T' &&
         text[at + 13] == ':' && text[at + 16] == ':' && text[at + 19] == '.' && text[at + 23] == 'Z' &&
         text[at + 24] == ' ';
}

inline std::string logMessages(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    size_t from = at;
    if (startsWithLogPrefix(text, at)) {
      size_t afterLevel = text.find(' ', at + 25);
      if (afterLevel != std::string::npos && afterLevel < end) from = afterLevel + 1;
    }
    out.append(text, from, end - from);
    at = end;
  }
  return out;
}

}  // namespace fcgitest
