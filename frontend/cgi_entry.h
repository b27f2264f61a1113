// The texts of the CGI variable list: entries "name=value" and the keys under which a variable
// name is looked up among the request headers. Entries are made whole: no value is ever cut.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/text.h"

// Room of a header key, terminator included: more than any custom name can hold.
constexpr size_t kHeaderKeyRoom = 1024;

// A "name=value" text whose value is the parts joined, or null when memory runs out.
[[nodiscard]] base::OwnedText makeVariableEntry(std::string_view name, std::initializer_list<std::string_view> valueParts);
[[nodiscard]] inline base::OwnedText makeVariableEntry(std::string_view name, std::string_view value) {
  return makeVariableEntry(name, {value});
}

// Whether the name begins with "http_" in any letter case.
bool hasHttpPrefix(const char* name);

// The request header that the rest of an "http_" name names: "_" turned into "-", lower-cased
// (X_FORWARDED_FOR -> x-forwarded-for). False when the rest is empty or does not fit `room`.
bool headerKeyOf(const char* rest, char* out, size_t room);
