/*
 * Builds entries in two passes, measuring before copying, and turns the rest of an "http_" name
 * into a header key in the caller's buffer.
 */
#include "frontend/cgi_entry.h"

#include <cstring>

#include "base/ascii.h"
#include "base/memory.h"

base::OwnedText makeVariableEntry(std::string_view name, std::initializer_list<std::string_view> valueParts) {
  // The extra one is for the "="; the allocation adds the terminator, so name A with parts b and c
  // takes 5 bytes.
  size_t length = name.size() + 1;
  for (std::string_view part : valueParts) length += part.size();
  base::OwnedText entry(static_cast<char*>(base::tryAllocate(length + 1)));
  if (!entry) return nullptr;
  char* cursor = entry.get();
  std::memcpy(cursor, name.data(), name.size());
  cursor += name.size();
  *cursor++ = '=';
  for (std::string_view part : valueParts) {
    // An empty view may hold a null pointer, which memcpy must not get.
    if (!part.empty()) std::memcpy(cursor, part.data(), part.size());
    cursor += part.size();
  }
  *cursor = '\0';
  return entry;
}

bool hasHttpPrefix(const char* name) { return base::startsWithIgnoringAsciiCase(name, "http_"); }

bool headerKeyOf(const char* rest, char* out, size_t room) {
  size_t length = std::strlen(rest);
  if (length == 0 || length >= room) return false;
  for (size_t i = 0; i < length; ++i) out[i] = rest[i] == '_' ? '-' : base::asciiLower(rest[i]);
  out[length] = '\0';
  return true;
}
