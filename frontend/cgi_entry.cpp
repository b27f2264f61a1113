#include "frontend/cgi_entry.h"

#include <cstring>

#include "base/ascii.h"
#include "base/memory.h"

base::OwnedText makeVariableEntry(const char* name, const char* value, size_t maxChars) {
  size_t nameLength = std::strlen(name);
  size_t valueLength = std::strlen(value);
  size_t length = nameLength + 1 + valueLength;
  if (length > maxChars) length = maxChars;
  base::OwnedText entry(static_cast<char*>(base::tryAllocate(length + 1)));
  if (!entry) return nullptr;
  char* text = entry.get();
  size_t fromName = nameLength < length ? nameLength : length;
  std::memcpy(text, name, fromName);
  if (fromName < length) {
    text[fromName] = '=';
    std::memcpy(text + fromName + 1, value, length - fromName - 1);
  }
  text[length] = '\0';
  return entry;
}

bool hasHttpPrefix(const char* name) { return base::startsWithIgnoringAsciiCase(name, "http_"); }

void headerKeyOf(const char* name, char* out) {
  size_t i = 0;
  for (; i < kMaxLookupName && name[i]; ++i) {
    char c = name[i];
    out[i] = c == '_' ? '-' : base::asciiLower(c);
  }
  out[i] = '\0';
}
