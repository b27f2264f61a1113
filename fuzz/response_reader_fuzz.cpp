// The module's response reader and header split over an application's byte stream, read in
// fuzzer-chosen cuts, straight into its windows or fed read by read. Checked: the outcome and the
// count of bytes taken follow from the records alone (nothing is read past the end-request record
// or a record of a foreign type, version or request id, and bytes after the end-request record in
// one feed fail the reader); every
// window lies inside the reader; every output byte reaches the client exactly once and in order,
// after a well-formed header block (ended by its first separator) or with none; error output
// reaches only the log, in bounded lines without control characters, or (taken as output) the
// client as output does; the cut of the reads changes nothing; the status text and header lines
// the front end takes from the block stay inside their texts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exchange/response_reader.h"
#include "frontend/header_lines.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

using exchange::ResponseReader;

namespace {

struct Recording : exchange::ResponseSink {
  int headerCalls = 0;
  std::string status;
  std::string lines;   // the header lines as name '\0' value '\n', the way the front end takes them
  std::string delivered;
  std::vector<std::string> errorLines;

  void headers(const char* statusText, char* headerLines) override {
    ++headerCalls;
    FUZZ_CHECK(headerCalls == 1);
    FUZZ_CHECK(delivered.empty());
    status = statusText;
    FUZZ_CHECK(status.size() < exchange::kStatusTextRoom);
    FUZZ_CHECK(status.find('\n') == std::string::npos);
    (void)leadingStatusNumber(statusText);
    const char* textEnd = headerLines + std::strlen(headerLines);
    char* cursor = headerLines;
    HeaderLine line;
    while (nextHeaderLine(&cursor, &line)) {
      FUZZ_CHECK(line.name >= headerLines && line.value <= textEnd && cursor <= textEnd);
      FUZZ_CHECK(std::strchr(line.name, '\n') == nullptr && std::strchr(line.value, '\n') == nullptr);
      lines.append(line.name).append(1, '\0').append(line.value).append(1, '\n');
    }
    FUZZ_CHECK(cursor == textEnd);
  }
  void body(const char* bytes, size_t count) override { delivered.append(bytes, count); }
  void errorLine(const char* text, size_t length) override {
    std::string line(text, length);
    FUZZ_CHECK(length <= exchange::kLongestErrorLine + sizeof exchange::kLineCutMarker);
    for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 || c == '\t');
    errorLines.push_back(line);
    FUZZ_CHECK(errorLines.size() <= exchange::kMaxErrorLines + 1);
  }
};

// What the records of the stream say, independently of the reader.
struct Expected {
  ResponseReader::Status status = ResponseReader::Status::NeedMore;
  size_t taken = 0;      // bytes that belong to the response, as far as the stream goes
  std::string output;    // contents of the complete output records, in order
  std::string everything;  // and of the error records among them
  bool errorsHaveText = false;  // the error records hold a line that is not empty
  // The reader failed on a whole record (another request's id): read into its windows, it may
  // have taken the next record's header with it, as far as the cut of that read went.
  bool failedWhole = false;
};

bool hasNonEmptyLine(const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string::npos ? text.size() : lf;
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length > 0) return true;
    if (lf == std::string::npos) return false;
    start = lf + 1;
  }
}

// The request id the reader expects: the one the seeds' records carry.
constexpr uint16_t kRequestId = 1;

Expected expectedFrom(const uint8_t* s, size_t size) {
  Expected e;
  std::string errors;
  size_t pos = 0;
  for (;;) {
    if (size - pos < fcgi::kHeaderLength) break;
    uint8_t type = s[pos + 1];
    uint16_t id = static_cast<uint16_t>((s[pos + 2] << 8) | s[pos + 3]);
    size_t content = (size_t{s[pos + 4]} << 8) | s[pos + 5];
    size_t whole = fcgi::kHeaderLength + content + s[pos + 6];
    const bool stream = type == fcgi::kEndRequest || type == fcgi::kStdout || type == fcgi::kStderr;
    const bool management = (type == fcgi::kGetValuesResult || type == fcgi::kUnknownType) && id == 0;
    if (s[pos] != fcgi::kVersion1 || (!stream && !management)) {
      e.status = ResponseReader::Status::Failed;
      e.taken = pos + fcgi::kHeaderLength;
      return e;
    }
    if (size - pos < whole) break;
    if (stream && id != kRequestId) {
      e.status = ResponseReader::Status::Failed;
      e.taken = pos + whole;
      e.failedWhole = true;
      return e;
    }
    if (type == fcgi::kEndRequest) {
      e.errorsHaveText = hasNonEmptyLine(errors);
      e.status = ResponseReader::Status::Complete;
      e.taken = pos + whole;
      return e;
    }
    const char* bytes = reinterpret_cast<const char*>(s) + pos + fcgi::kHeaderLength;
    if (type == fcgi::kStdout) e.output.append(bytes, content);
    if (stream) e.everything.append(bytes, content);
    if (type == fcgi::kStderr) errors.append(bytes, content);
    pos += whole;
  }
  e.taken = size;
  return e;
}

// Bytes after the end-request record in one feed fail the reader; fed in cuts, only when a cut
// put some of them with the record's last byte.
bool afterEndPossible(const Expected& e, size_t size) {
  return e.status == ResponseReader::Status::Complete && e.taken < size;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The client got the output unchanged, or a header block from its start and then the rest.
void checkDelivery(const Recording& got, const Expected& e, const std::string& output) {
  const bool complete = e.status == ResponseReader::Status::Complete;
  if (got.headerCalls == 0) {
    // Until the block is settled the output is held; once it is, all of it has been passed on.
    FUZZ_CHECK(got.delivered == output || (!complete && got.delivered.empty()));
    return;
  }
  FUZZ_CHECK(endsWith(output, got.delivered));
  std::string block = output.substr(0, output.size() - got.delivered.size());
  FUZZ_CHECK(block.size() < exchange::kHeaderBlockLimit);
  FUZZ_CHECK(block.find('\0') == std::string::npos);
  size_t separator = endsWith(block, "\r\n\r\n") ? 4 : endsWith(block, "\n\n") ? 2 : 0;
  FUZZ_CHECK(separator != 0);
  FUZZ_CHECK(block.find(':') < block.size() - separator);
  // The block ends at its first separator.
  std::string beforeEnd = block.substr(0, block.size() - 1);
  FUZZ_CHECK(beforeEnd.find("\r\n\r\n") == std::string::npos && beforeEnd.find("\n\n") == std::string::npos);
}

struct Run {
  Recording sink;
  ResponseReader::Status status;
  size_t taken = 0;
};

// Reads the stream straight into the reader's windows, in the given cuts.
void readInCuts(Run& run, const uint8_t* s, size_t size, ReadCuts cuts) {
  auto reader = std::make_unique<ResponseReader>(run.sink, kRequestId);
  const auto* first = reinterpret_cast<const uint8_t*>(reader.get());
  const uint8_t* last = first + sizeof(ResponseReader);
  while (reader->status() == ResponseReader::Status::NeedMore && run.taken < size) {
    ResponseReader::Window w = reader->window();
    FUZZ_CHECK(w.size > 0);
    FUZZ_CHECK(w.data >= first && w.data + w.size <= last);
    size_t n = cuts.next(w.size < size - run.taken ? w.size : size - run.taken);
    std::memcpy(w.data, s + run.taken, n);
    run.taken += n;
    FUZZ_CHECK(reader->advance(n) == reader->status());
  }
  if (reader->status() != ResponseReader::Status::NeedMore) FUZZ_CHECK(reader->window().size == 0);
  run.status = reader->status();
}

// Feeds the stream in the given cuts, each read in a buffer of its own that is freed once fed, as
// the exchange feeds its reads: records whole in a read reach the sink from the read's bytes.
void feedInCuts(Run& run, const uint8_t* s, size_t size, ReadCuts cuts) {
  auto reader = std::make_unique<ResponseReader>(run.sink, kRequestId);
  while (reader->status() == ResponseReader::Status::NeedMore && run.taken < size) {
    size_t n = cuts.next(size - run.taken);
    std::vector<uint8_t> read(s + run.taken, s + run.taken + n);
    size_t took = reader->feed(read.data(), n);
    FUZZ_CHECK(took == n || reader->status() != ResponseReader::Status::NeedMore);
    run.taken += took;
  }
  run.status = reader->status();
}

// Hands the stream over in one piece, through feed.
void feedWhole(Run& run, const uint8_t* s, size_t size,
               exchange::StderrHandling stderrHandling = exchange::StderrHandling::Log) {
  auto reader = std::make_unique<ResponseReader>(run.sink, kRequestId, stderrHandling);
  run.taken = reader->feed(s, size);
  run.status = reader->status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadCuts cuts(data, size);
  const Expected e = expectedFrom(data, size);

  Run cut;
  readInCuts(cut, data, size, cuts);
  FUZZ_CHECK(cut.status == e.status);
  const size_t mostReadAhead = e.failedWhole ? std::min(fcgi::kHeaderLength, size - e.taken) : 0;
  FUZZ_CHECK(cut.taken >= e.taken && cut.taken <= e.taken + mostReadAhead);
  checkDelivery(cut.sink, e, e.output);

  Run fed;
  feedInCuts(fed, data, size, cuts);
  FUZZ_CHECK(fed.status == e.status || (afterEndPossible(e, size) && fed.status == ResponseReader::Status::Failed));
  FUZZ_CHECK(fed.taken == e.taken);
  FUZZ_CHECK(fed.sink.headerCalls == cut.sink.headerCalls && fed.sink.lines == cut.sink.lines);
  FUZZ_CHECK(fed.sink.delivered == cut.sink.delivered);

  Run whole;
  feedWhole(whole, data, size);
  const ResponseReader::Status wholeStatus = afterEndPossible(e, size) ? ResponseReader::Status::Failed : e.status;
  FUZZ_CHECK(whole.status == wholeStatus && whole.taken == e.taken);
  FUZZ_CHECK(whole.sink.headerCalls == cut.sink.headerCalls);
  FUZZ_CHECK(whole.sink.status == cut.sink.status && whole.sink.lines == cut.sink.lines);
  FUZZ_CHECK(whole.sink.delivered == cut.sink.delivered);
  FUZZ_CHECK(fed.sink.errorLines == cut.sink.errorLines && whole.sink.errorLines == cut.sink.errorLines);
  if (cut.status == ResponseReader::Status::Complete) FUZZ_CHECK(cut.sink.errorLines.empty() == !e.errorsHaveText);

  Run asOutput;
  feedWhole(asOutput, data, size, exchange::StderrHandling::AsOutput);
  FUZZ_CHECK(asOutput.status == wholeStatus && asOutput.taken == e.taken);
  FUZZ_CHECK(asOutput.sink.errorLines.empty());
  checkDelivery(asOutput.sink, e, e.everything);
  return 0;
}
