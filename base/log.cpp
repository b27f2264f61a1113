#include "base/log.h"

#include <cstdio>

#include "base/memory.h"

namespace base {
namespace {

constexpr size_t kLineRoom = 1024;

void writeWholeLine(char* text, size_t length) {
  if (length == 0 || text[length - 1] != '\n') text[length++] = '\n';
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace

void logLineV(LogLevel, const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  char small[kLineRoom];
  // One byte is kept for a line feed that the text may lack.
  int length = std::vsnprintf(small, sizeof small - 1, format, arguments);
  if (length >= 0 && static_cast<size_t>(length) < sizeof small - 1) {
    writeWholeLine(small, static_cast<size_t>(length));
  } else if (length >= 0) {
    ByteBuffer large;
    if (large.resize(static_cast<size_t>(length) + 2)) {
      std::vsnprintf(large.chars(), static_cast<size_t>(length) + 1, format, again);
      writeWholeLine(large.chars(), static_cast<size_t>(length));
    } else {
      writeWholeLine(small, sizeof small - 2);  // what fitted, rather than nothing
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
