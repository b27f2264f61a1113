#include "frontend/content_length.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ContentLength parseContentLength(const char* text) {
  ContentLength result;
  if (!text) return result;
  const char* p = text;
  while (isBlank(*p)) ++p;
  const char* digits = p;
  uint64_t value = 0;
  bool tooLarge = false;
  for (; isDigit(*p); ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > UINT32_MAX) {
      tooLarge = true;
      value = UINT32_MAX;
    }
  }
  const bool leadingZero = digits[0] == '0' && p - digits > 1;
  const bool noDigits = p == digits;
  while (isBlank(*p)) ++p;
  if (noDigits || leadingZero || *p != '\0') {
    result.form = ContentLength::Form::Malformed;
    return result;
  }
  result.form = tooLarge ? ContentLength::Form::TooLarge : ContentLength::Form::Valid;
  result.value = tooLarge ? 0 : static_cast<uint32_t>(value);
  return result;
}
