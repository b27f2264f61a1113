/*
 * Bytes gather in line_, which keeps its state between take calls, so a line may span several.
 * endLine passes each non-empty line to the sink until one would exceed a bound; from then on
 * bytes are only counted. finish ends the last line and reports that count.
 */
#include "exchange/error_output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "exchange/response_reader.h"

namespace exchange {

void ErrorOutput::take(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (full_) {
      notWritten_ += count - i;
      return;
    }
    char c = bytes[i];
    if (c == '\n') {
      endLine(true);
    } else if (length_ < kLongestErrorLine) {
      line_[length_++] = c;
    } else {
      ++cutBytes_;
    }
  }
}

void ErrorOutput::clearLine() {
  length_ = 0;
  cutBytes_ = 0;
}

void ErrorOutput::endLine(bool byLineFeed) {
  // After a cut, the last kept byte is not the line's last, so a '\r' there is not part of the
  // ending.
  if (cutBytes_ == 0 && length_ > 0 && line_[length_ - 1] == '\r') --length_;
  if (length_ == 0 && cutBytes_ == 0) return;  // an empty line carries nothing
  // A line that does not fit is dropped whole: after 65000 bytes, one of 600 would make 65600,
  // above 65536.
  if (linesWritten_ >= kMaxErrorLines || bytesWritten_ + length_ > kMaxErrorBytes) {
    full_ = true;
    notWritten_ += length_ + cutBytes_ + (byLineFeed ? 1 : 0);
    clearLine();
    return;
  }
  for (size_t i = 0; i < length_; ++i) line_[i] = base::shownInLogLine(line_[i]);
  size_t shown = length_;
  if (cutBytes_ > 0) {
    std::memcpy(line_ + shown, kLineCutMarker, sizeof kLineCutMarker - 1);
    shown += sizeof kLineCutMarker - 1;
  }
  sink_.errorLine(line_, shown);
  ++linesWritten_;
  bytesWritten_ += length_;
  notWritten_ += cutBytes_;
  clearLine();
}

void ErrorOutput::finish() {
  if (finished_) return;
  finished_ = true;
  // Once full_ is set, the pending line is already counted and cleared.
  if (!full_) endLine(false);
  if (notWritten_ == 0) return;
  char summary[96];
  int n = std::snprintf(summary, sizeof summary, "... %" PRIu64 " more bytes of error output not logged", notWritten_);
  if (n > 0) sink_.errorLine(summary, static_cast<size_t>(n) < sizeof summary ? static_cast<size_t>(n) : sizeof summary - 1);
}

}  // namespace exchange
