/*
 * Turns a printf-style message into prefixed lines and hands them to stderr as one block. logLine
 * gathers its arguments for logLineV, which formats into a stack buffer, or a heap buffer when the
 * text is longer, and passes the result to writeLines. That stamps it with the current time
 * through formatLogLines, then writes and flushes. Running out of memory costs a message its
 * prefixes or its tail, not the whole of it.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace base {
namespace {

constexpr size_t kMessageRoom = 1024;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a count of days since 1970-01-01, without the C library's time
// functions (which differ between platforms and are not all thread-safe).
CivilDate civilFromDays(int64_t days) {
  // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, monthIndex 10, which is 1
  // January 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t millisecondsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void writeLines(LogLevel level, const char* text, size_t length) {
  ByteBuffer lines;
  if (formatLogLines(&lines, millisecondsNow(), level, text, length)) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
  } else {
    // Without memory for the prefixes the message still goes out, as written.
    std::fwrite(text, 1, length, stderr);
    if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace

const char* levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warn";
    case LogLevel::Info: return "info";
  }
  return "info";
}

size_t formatLogPrefix(char* out, int64_t millisecondsSince1970, LogLevel level) {
  int64_t days = millisecondsSince1970 / 86400000;
  int64_t inDay = millisecondsSince1970 % 86400000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
  // becomes day -1 at 23:59:59.999.
  if (inDay < 0) {
    inDay += 86400000;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const unsigned ms = static_cast<unsigned>(inDay % 1000);
  const unsigned seconds = static_cast<unsigned>(inDay / 1000);
  int n = std::snprintf(out, kLogPrefixRoom, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ %s ",
                        static_cast<long long>(date.year), date.month, date.day, seconds / 3600, seconds / 60 % 60,
                        seconds % 60, ms, levelWord(level));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool formatLogLines(ByteBuffer* out, int64_t millisecondsSince1970, LogLevel level, const char* text, size_t length) {
  char prefix[kLogPrefixRoom];
  const size_t prefixLength = formatLogPrefix(prefix, millisecondsSince1970, level);
  out->clear();
  size_t at = 0;
  // The body runs once even for an empty text, which still gives a line. A final line feed leaves
  // `at` equal to `length`, so "a\n" gives one line, not two.
  do {
    const void* lineFeed = std::memchr(text + at, '\n', length - at);
    const size_t end = lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - text) : length;
    if (!out->append(prefix, prefixLength) || !out->append(text + at, end - at) || !out->append('\n')) return false;
    at = end + 1;
  } while (at < length);
  return true;
}

void logLineV(LogLevel level, const char* format, va_list arguments) {
  va_list again;
  // The first vsnprintf uses up `arguments`; a second pass needs its own copy.
  va_copy(again, arguments);
  char small[kMessageRoom];
  int length = std::vsnprintf(small, sizeof small, format, arguments);
  // The returned length leaves out the terminator: 1023 characters fit here, 1024 take the heap. A
  // negative result, a formatting error, writes nothing.
  if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
    writeLines(level, small, static_cast<size_t>(length));
  } else if (length >= 0) {
    ByteBuffer large;
    if (large.resize(static_cast<size_t>(length) + 1)) {
      std::vsnprintf(large.chars(), static_cast<size_t>(length) + 1, format, again);
      writeLines(level, large.chars(), static_cast<size_t>(length));
    } else {
      writeLines(level, small, sizeof small - 1);  // what fitted, rather than nothing
    }
  }
  va_end(again);
}

void logLine(LogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logLineV(level, format, arguments);
  va_end(arguments);
}

}  // namespace base
