// The request body's announced length: parseContentLength against the C library's reading of the
// same text, narrowed to 32 bits the way a 32-bit strtoul does it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frontend/content_length.h"
#include "fuzz/fuzz_check.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

uint32_t expectedLength(const char* text) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // strtoull would take white space and a sign again; one sign is all the text may have.
  if (isSpace(*p) || *p == '+' || *p == '-') return 0;
  errno = 0;
  unsigned long long magnitude = std::strtoull(p, nullptr, 0);
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);   // cut at its first NUL by both
  FUZZ_CHECK(parseContentLength(text.c_str()) == expectedLength(text.c_str()));
  return 0;
}
