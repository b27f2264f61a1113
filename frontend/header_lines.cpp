/*
 * Reads status numbers and header lines without allocating. nextHeaderLine cuts the caller's
 * buffer in place and leaves the split at the first ':' to splitHeaderField, whose views point
 * into that same buffer, so the buffer must outlive every name and value handed out.
 */
#include "frontend/header_lines.h"

#include <climits>
#include <cstring>

int leadingStatusNumber(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Stops growing once past INT_MAX, so value cannot overflow long long however many digits
    // follow.
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  if (value > INT_MAX) value = negative ? static_cast<long long>(INT_MAX) + 1 : INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

bool splitHeaderField(std::string_view line, HeaderField* field) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  size_t valueStart = colon + 1;
  while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
  field->name = line.substr(0, colon);
  field->value = line.substr(valueStart);
  return true;
}

bool nextHeaderLine(char** cursor, HeaderLine* line) {
  for (char* start = *cursor; start;) {
    char* lineFeed = std::strchr(start, '\n');
    if (!lineFeed) {
      *cursor = start + std::strlen(start);
      return false;
    }
    *lineFeed = '\0';
    // The start check keeps an empty first line from reading before the buffer.
    if (lineFeed > start && lineFeed[-1] == '\r') lineFeed[-1] = '\0';
    char* next = lineFeed + 1;
    HeaderField field;
    if (splitHeaderField(std::string_view(start), &field)) {
      start[field.name.size()] = '\0';
      line->name = start;
      // Turns the view back into a writable pointer; for "Name:" it lands on the terminator,
      // giving an empty value.
      line->value = start + (field.value.data() - start);
      *cursor = next;
      return true;
    }
    start = next;
  }
  return false;
}
