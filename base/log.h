// Diagnostic lines on the standard error stream of the process (the web server's, inside the
// module). Each call writes one whole line in one write, so lines of concurrent threads never mix;
// a line feed is added when the text does not end with one.
#pragma once

#include <cstdarg>

namespace base {

enum class LogLevel { Error, Warning, Info };

#if defined(__GNUC__)
#define BASE_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define BASE_PRINTF_FORMAT(f, a)
#endif

void logLine(LogLevel level, const char* format, ...) BASE_PRINTF_FORMAT(2, 3);
void logLineV(LogLevel level, const char* format, va_list arguments);

}  // namespace base
