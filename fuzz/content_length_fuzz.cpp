// The request body's announced length: parseContentLength against a plain reading of the rule,
// blanks trimmed, then "0" or digits without a leading zero, compared as decimal text.
#include <cstdint>
#include <string>

#include "frontend/content_length.h"
#include "fuzz/fuzz_check.h"

namespace {

ContentLength expectedLength(const std::string& text) {
  ContentLength expected;
  size_t first = text.find_first_not_of(" \t");
  size_t last = text.find_last_not_of(" \t");
  std::string core = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  bool digitsOnly = !core.empty() && core.find_first_not_of("0123456789") == std::string::npos;
  if (!digitsOnly || (core.size() > 1 && core[0] == '0')) {
    expected.form = ContentLength::Form::Malformed;
    return expected;
  }
  // Decimal texts without leading zeros compare by length, then as text.
  const std::string largest = "4294967295";
  if (core.size() > largest.size() || (core.size() == largest.size() && core > largest)) {
    expected.form = ContentLength::Form::TooLarge;
    return expected;
  }
  expected.value = static_cast<uint32_t>(std::stoull(core));
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));  // the header text ends at its first NUL
  ContentLength got = parseContentLength(text.c_str());
  ContentLength expected = expectedLength(text);
  FUZZ_CHECK(got.form == expected.form && got.value == expected.value);
  return 0;
}
