#include "frontend/cgi_entry.h"

#include <cstdlib>
#include <cstring>

char* makeVariableEntry(const char* name, const char* value, size_t maxChars) {
  size_t nameLength = std::strlen(name);
  size_t valueLength = std::strlen(value);
  size_t length = nameLength + 1 + valueLength;
  if (length > maxChars) length = maxChars;
  char* entry = static_cast<char*>(std::malloc(length + 1));
  if (!entry) return nullptr;
  size_t fromName = nameLength < length ? nameLength : length;
  std::memcpy(entry, name, fromName);
  if (fromName < length) {
    entry[fromName] = '=';
    std::memcpy(entry + fromName + 1, value, length - fromName - 1);
  }
  entry[length] = '\0';
  return entry;
}

bool hasHttpPrefix(const char* name) {
  static const char kPrefix[] = "http_";
  for (size_t i = 0; i < sizeof kPrefix - 1; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

void headerKeyOf(const char* name, char* out) {
  size_t i = 0;
  for (; i < kMaxLookupName && name[i]; ++i) {
    char c = name[i];
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
  }
  out[i] = '\0';
}
