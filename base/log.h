// Diagnostic lines on the standard error stream of the process (the web server's, inside the
// module).
//
//   2026-12-24T08:01:22.123Z error tid 36 Could not connect to app1
//   ^ UTC, milliseconds        ^ error | warn | info, then the message as the caller wrote it
//
// Each call writes its lines in one write, so lines of concurrent threads never mix; every line of
// a message that holds several gets the prefix, and a line feed is added when the text does not
// end with one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/memory.h"

namespace base {

enum class LogLevel { Error, Warning, Info };

#if defined(__GNUC__)
#define BASE_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define BASE_PRINTF_FORMAT(f, a)
#endif

void logLine(LogLevel level, const char* format, ...) BASE_PRINTF_FORMAT(2, 3);
void logLineV(LogLevel level, const char* format, va_list arguments);

// The word a level is written with: "error", "warn", "info".
const char* levelWord(LogLevel level);

// The prefix of a line written at `millisecondsSince1970` (UTC): "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL ".
// `out` holds at least kLogPrefixRoom bytes; returns the prefix's length.
inline constexpr size_t kLogPrefixRoom = 40;
size_t formatLogPrefix(char* out, int64_t millisecondsSince1970, LogLevel level);

// `text` (`length` bytes) as the lines written: each line prefixed, the last one ended by a line
// feed. False when memory ran out.
[[nodiscard]] bool formatLogLines(ByteBuffer* out, int64_t millisecondsSince1970, LogLevel level, const char* text,
                                  size_t length);

}  // namespace base
