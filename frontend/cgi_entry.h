// The texts of the CGI variable list: entries "name=value" and the keys under which a variable
// name is looked up among the request headers.
#pragma once

#include <cstddef>

#include "base/text.h"

constexpr size_t kMaxTableEntry = 2047;   // characters of an entry from the variable table
constexpr size_t kMaxCustomEntry = 99;    // characters of an entry from a custom name
constexpr size_t kMaxLookupName = 49;     // characters of a name that the header lookup uses

// A "name=value" text cut to at most maxChars characters, or null when memory runs out.
[[nodiscard]] base::OwnedText makeVariableEntry(const char* name, const char* value, size_t maxChars);

// Whether the name begins with "http_" in any letter case.
bool hasHttpPrefix(const char* name);

// The header key of a name: its first 49 characters, "_" turned into "-", lower-cased.
// out must hold kMaxLookupName + 1 characters.
void headerKeyOf(const char* name, char* out);
