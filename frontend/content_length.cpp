/*
 * Reads the text in one pass: white space, sign, base prefix, then digits gathered in 64 bits so
 * that a value beyond 32 bits can be noticed.
 */
#include "frontend/content_length.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The value of c as a digit of the base, or -1.
int digitValue(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

}  // namespace

uint32_t parseContentLength(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2], 16) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 stays in place as a digit, so "0" alone gives 0 and "010" gives 8.
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (int digit; (digit = digitValue(*p, base)) >= 0; ++p) {
    value = value * base + static_cast<unsigned>(digit);
    if (value > UINT32_MAX) {
      overflow = true;
      // Clamped so that the next multiplication, by at most 16, still fits 64 bits.
      value = UINT32_MAX;
    }
  }
  // Overflow wins over the sign; without overflow, "-1" gives 4294967295.
  if (overflow) return UINT32_MAX;
  uint32_t result = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - result) : result;
}
