// The application's error stream, made lines for the web server's log; it never reaches the client.
//
//   FCGI_STDERR content ──> ErrorOutput.take ──(line joined across records, "\n" or "\r\n" ended)──>
//       sink.errorLine(text)   at most kMaxErrorLines lines and kMaxErrorBytes bytes of text per response;
//                              a line longer than kLongestErrorLine is cut and ends with kLineCutMarker
//   finish ──> the last unended line, then "... N more bytes of error output not logged" when any
//              byte was not written
//
// Control characters of the text are written as '?', so an application cannot forge or garble the
// log's lines. No memory is allocated: the line being joined has fixed room.
#pragma once

#include <cstddef>
#include <cstdint>

namespace exchange {

class ResponseSink;

inline constexpr size_t kMaxErrorLines = 200;
inline constexpr size_t kMaxErrorBytes = 64 * 1024;
inline constexpr size_t kLongestErrorLine = 1024;
inline constexpr char kLineCutMarker[] = " [line cut]";

class ErrorOutput {
 public:
  explicit ErrorOutput(ResponseSink& sink) : sink_(sink) {}
  ErrorOutput(const ErrorOutput&) = delete;
  ErrorOutput& operator=(const ErrorOutput&) = delete;

  // The content of one error record.
  void take(const char* bytes, size_t count);
  // The end of the response; later calls do nothing.
  void finish();

 private:
  void endLine(bool byLineFeed);
  void clearLine();

  ResponseSink& sink_;
  char line_[kLongestErrorLine + sizeof kLineCutMarker] = {};
  size_t length_ = 0;
  uint64_t cutBytes_ = 0;   // bytes of the current line past its room
  size_t linesWritten_ = 0;
  size_t bytesWritten_ = 0;
  bool full_ = false;       // a bound was reached: nothing more is written
  uint64_t notWritten_ = 0;
  bool finished_ = false;
};

}  // namespace exchange
