// The module's response reader and header split over an application's byte stream, read in
// fuzzer-chosen cuts, straight into its windows or fed read by read. Checked against a model of
// the records and of the header block written here on its own: the outcome, its failure and the
// count of bytes taken follow from the records alone (nothing is read past the end-request
// record, a record of a foreign type or version, a whole record of another request id, or the
// record that shows the output has no usable header block; bytes after the end-request record in
// one feed fail the reader); every window lies inside the reader; the client gets nothing before a well-formed header
// block (ended by its first separator, at most kHeaderBlockLimit bytes, lines "Name: value", a
// status of three digits from 100 to 999), and then every output byte after it exactly once and in
// order; error output reaches only the log, in bounded lines without control characters, or
// (taken as output) the client as output does; the cut of the reads changes nothing; the status
// text and header lines the front end takes from the block stay inside their texts.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "exchange/response_reader.h"
#include "frontend/header_lines.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

using exchange::ResponseReader;

namespace {

using Failure = ResponseReader::Failure;

struct Recording : exchange::ResponseSink {
  int headerCalls = 0;
  std::string status;
  std::string rawLines;  // the header lines as handed over
  std::string lines;     // and as name '\0' value '\n', the way the front end takes them
  std::string delivered;
  std::vector<std::string> errorLines;

  void headers(const char* statusText, char* headerLines) override {
    ++headerCalls;
    FUZZ_CHECK(headerCalls == 1);
    FUZZ_CHECK(delivered.empty());
    status = statusText;
    FUZZ_CHECK(status.size() < exchange::kStatusTextRoom);
    FUZZ_CHECK(status.find('\n') == std::string::npos);
    const int code = leadingStatusNumber(statusText);
    FUZZ_CHECK(code >= 100 && code <= 999);
    rawLines = headerLines;
    const char* textEnd = headerLines + std::strlen(headerLines);
    char* cursor = headerLines;
    HeaderLine line;
    while (nextHeaderLine(&cursor, &line)) {
      FUZZ_CHECK(line.name >= headerLines && line.value <= textEnd && cursor <= textEnd);
      FUZZ_CHECK(std::strchr(line.name, '\n') == nullptr && std::strchr(line.value, '\n') == nullptr);
      if (base::equalIgnoringAsciiCase(line.name, "Status")) {
        const int given = leadingStatusNumber(line.value);
        FUZZ_CHECK(given >= 100 && given <= 999);
      }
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

// ---- The model ----------------------------------------------------------------------------

// The request id the reader expects: the one the seeds' records carry.
constexpr uint16_t kRequestId = 1;

// The records of the stream, before any header block is looked at.
struct Records {
  // Foreign: a record of a foreign type or version, refused at its header; ForeignWhole: a stream
  // record of another request id, refused once it is whole.
  enum class End { Open, EndRequest, Foreign, ForeignWhole };
  End end = End::Open;
  size_t endsAt = 0;      // the bytes that belong to the response up to the end
  // The output (standard output, or both streams) of the complete output records, and for each
  // record the length of that text after it and the end of the record in the stream.
  std::string text;
  std::vector<std::pair<size_t, size_t>> ends;
  std::string errors;     // the error records' text (for the log)
};

Records recordsOf(const uint8_t* s, size_t size, bool errorsAsOutput) {
  Records r;
  size_t pos = 0;
  for (;;) {
    if (size - pos < fcgi::kHeaderLength) break;
    const uint8_t type = s[pos + 1];
    const uint16_t id = static_cast<uint16_t>((s[pos + 2] << 8) | s[pos + 3]);
    const bool stream = type == fcgi::kEndRequest || type == fcgi::kStdout || type == fcgi::kStderr;
    const bool management = (type == fcgi::kGetValuesResult || type == fcgi::kUnknownType) && id == 0;
    if (s[pos] != fcgi::kVersion1 || (!stream && !management)) {
      r.end = Records::End::Foreign;
      r.endsAt = pos + fcgi::kHeaderLength;
      return r;
    }
    const size_t content = (size_t{s[pos + 4]} << 8) | s[pos + 5];
    const size_t whole = fcgi::kHeaderLength + content + s[pos + 6];
    if (size - pos < whole) break;
    if (stream && id != kRequestId) {
      r.end = Records::End::ForeignWhole;
      r.endsAt = pos + whole;
      return r;
    }
    if (type == fcgi::kEndRequest) {
      r.end = Records::End::EndRequest;
      r.endsAt = pos + whole;
      return r;
    }
    const char* bytes = reinterpret_cast<const char*>(s) + pos + fcgi::kHeaderLength;
    pos += whole;
    if (management) continue;
    if (type == fcgi::kStderr) r.errors.append(bytes, content);
    if (type == fcgi::kStdout || errorsAsOutput) {
      r.text.append(bytes, content);
      r.ends.emplace_back(r.text.size(), pos);
    }
  }
  r.endsAt = size;
  return r;
}

bool isTokenCharacter(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

bool isThreeDigitStatus(const std::string& value) {
  size_t at = value.find_first_not_of(" \t");
  if (at == std::string::npos || value.size() < at + 3) return false;
  for (size_t i = at; i < at + 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  return value[at] != '0' && (value.size() == at + 3 || value[at + 3] == ' ' || value[at + 3] == '\t');
}

Failure lineFate(const std::string& line, bool first) {
  if (hasControlCharacter(line)) return Failure::BadHeaderLine;
  if (first && line.compare(0, 5, "HTTP/") == 0)
    return line.size() > 9 && isThreeDigitStatus(line.substr(9)) ? Failure::None : Failure::BadStatus;
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return Failure::BadHeaderLine;
  std::string name;
  for (size_t i = 0; i < colon; ++i) {
    if (!isTokenCharacter(static_cast<unsigned char>(line[i]))) return Failure::BadHeaderLine;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  if (name == "status" && !isThreeDigitStatus(line.substr(colon + 1))) return Failure::BadStatus;
  return Failure::None;
}

// What becomes of the header block at the start of `text`, and at which byte of it that is decided.
struct BlockFate {
  enum class Kind { Open, HandedOver, Refused } kind = Kind::Open;
  Failure failure = Failure::None;
  size_t decidedAt = 0;
  size_t blockLength = 0;
};

BlockFate blockFate(const std::string& text) {
  using Kind = BlockFate::Kind;
  bool previousCrLf = false;
  for (size_t start = 0;;) {
    const size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string::npos || lineFeed >= exchange::kHeaderBlockLimit) {
      if (text.size() > exchange::kHeaderBlockLimit)
        return {Kind::Refused, Failure::HeaderTooLarge, exchange::kHeaderBlockLimit};
      return {};
    }
    std::string line = text.substr(start, lineFeed - start);
    const bool crLf = !line.empty() && line.back() == '\r';
    if (crLf) line.pop_back();
    if (line.empty()) {
      if (start == 0) return {Kind::Refused, Failure::NoHeaderBlock, lineFeed};
      if (crLf && !previousCrLf) return {Kind::Refused, Failure::BadHeaderLine, lineFeed};
      return {Kind::HandedOver, Failure::None, lineFeed, lineFeed + 1};
    }
    const Failure failure = lineFate(line, start == 0);
    if (failure != Failure::None) return {Kind::Refused, failure, lineFeed};
    previousCrLf = crLf;
    start = lineFeed + 1;
  }
}

// What the reader must come to.
struct Expected {
  ResponseReader::Status status = ResponseReader::Status::NeedMore;
  size_t taken = 0;              // bytes that belong to the response, as far as the stream goes
  bool headerFailure = false;    // the failure below is the header block's
  // The reader failed on a whole record (another request's id): read into its windows, it may
  // have taken the next record's header with it, as far as the cut of that read went.
  bool failedWhole = false;
  Failure failure = Failure::None;
  bool handedOver = false;
  std::string block, body;
  bool errorsHaveText = false;   // the error records hold a line that is not empty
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

Expected expectedFrom(const uint8_t* s, size_t size, bool errorsAsOutput) {
  const Records r = recordsOf(s, size, errorsAsOutput);
  const BlockFate fate = blockFate(r.text);
  Expected e;
  e.errorsHaveText = hasNonEmptyLine(r.errors);
  if (fate.kind == BlockFate::Kind::Refused) {
    // The record that holds the deciding byte ends the response.
    size_t record = 0;
    while (r.ends[record].first <= fate.decidedAt) ++record;
    e.status = ResponseReader::Status::Failed;
    e.taken = r.ends[record].second;
    e.headerFailure = true;
    e.failure = fate.failure;
    return e;
  }
  if (fate.kind == BlockFate::Kind::HandedOver) {
    e.handedOver = true;
    e.block = r.text.substr(0, fate.blockLength);
    e.body = r.text.substr(fate.blockLength);
  }
  e.taken = r.endsAt;
  switch (r.end) {
    case Records::End::Open:
      e.status = ResponseReader::Status::NeedMore;
      break;
    case Records::End::Foreign:
      e.status = ResponseReader::Status::Failed;
      break;
    case Records::End::ForeignWhole:
      e.status = ResponseReader::Status::Failed;
      e.failedWhole = true;
      break;
    case Records::End::EndRequest:
      e.status = e.handedOver ? ResponseReader::Status::Complete : ResponseReader::Status::Failed;
      if (!e.handedOver) {
        e.headerFailure = true;
        e.failure = r.text.empty() ? Failure::EmptyAnswer : Failure::NoHeaderBlock;
      }
      break;
  }
  return e;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The model's own block is one: ended by its first separator, short enough, with a colon or a
// status line.
void checkModelBlock(const std::string& block) {
  FUZZ_CHECK(block.size() <= exchange::kHeaderBlockLimit);
  FUZZ_CHECK(block.find('\0') == std::string::npos);
  const size_t separator = endsWith(block, "\r\n\r\n") ? 4 : endsWith(block, "\n\n") ? 2 : 0;
  FUZZ_CHECK(separator != 0);
  FUZZ_CHECK(block.find(':') < block.size() - separator || block.compare(0, 5, "HTTP/") == 0);
  const std::string beforeEnd = block.substr(0, block.size() - 1);
  FUZZ_CHECK(beforeEnd.find("\r\n\r\n") == std::string::npos && beforeEnd.find("\n\n") == std::string::npos);
}

// The client got nothing, or the model's header block and then exactly the output after it.
void checkDelivery(const Recording& got, const Expected& e) {
  if (!e.handedOver) {
    FUZZ_CHECK(got.headerCalls == 0);
    FUZZ_CHECK(got.delivered.empty());
    return;
  }
  checkModelBlock(e.block);
  FUZZ_CHECK(got.headerCalls == 1);
  FUZZ_CHECK(endsWith(e.block, got.rawLines));
  FUZZ_CHECK(got.rawLines == e.block || e.block.compare(0, 5, "HTTP/") == 0);
  FUZZ_CHECK(got.delivered == e.body);
}

// The reader's verdict is the model's; the cause is checked for the header block's failures.
void checkOutcome(ResponseReader::Status status, Failure failure, const Expected& e) {
  FUZZ_CHECK(status == e.status);
  if (e.headerFailure) FUZZ_CHECK(failure == e.failure);
  if (status != ResponseReader::Status::Failed) FUZZ_CHECK(failure == Failure::None);
}

// Bytes after the end-request record in one feed fail the reader; fed in cuts, only when a cut
// put some of them with the record's last byte.
bool afterEndPossible(const Expected& e, size_t size) {
  return e.status == ResponseReader::Status::Complete && e.taken < size;
}

// What a feed comes to when it held bytes after the end-request record: the answer as it was,
// then the failure.
Expected failedAfterEnd(Expected e) {
  e.status = ResponseReader::Status::Failed;
  return e;
}

struct Run {
  Recording sink;
  ResponseReader::Status status;
  Failure failure = Failure::None;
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
  run.failure = reader->failure();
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
  run.failure = reader->failure();
}

// Hands the stream over in one piece, through feed.
void feedWhole(Run& run, const uint8_t* s, size_t size,
               exchange::StderrHandling stderrHandling = exchange::StderrHandling::Log) {
  auto reader = std::make_unique<ResponseReader>(run.sink, kRequestId, stderrHandling);
  run.taken = reader->feed(s, size);
  run.status = reader->status();
  run.failure = reader->failure();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadCuts cuts(data, size);
  const Expected e = expectedFrom(data, size, false);

  Run cut;
  readInCuts(cut, data, size, cuts);
  checkOutcome(cut.status, cut.failure, e);
  // A window takes the header of the record after its own with it: a record that fails the
  // header block may have brought those bytes along.
  FUZZ_CHECK(cut.taken == e.taken || ((e.headerFailure || e.failedWhole) && e.taken < cut.taken &&
                                       cut.taken <= std::min(size, e.taken + fcgi::kHeaderLength)));
  checkDelivery(cut.sink, e);

  Run fed;
  feedInCuts(fed, data, size, cuts);
  const bool fedPastEnd = afterEndPossible(e, size) && fed.status == ResponseReader::Status::Failed;
  checkOutcome(fed.status, fed.failure, fedPastEnd ? failedAfterEnd(e) : e);
  if (fedPastEnd) FUZZ_CHECK(fed.failure == Failure::AfterEnd);
  FUZZ_CHECK(fed.taken == e.taken);
  FUZZ_CHECK(fed.sink.headerCalls == cut.sink.headerCalls && fed.sink.lines == cut.sink.lines);
  FUZZ_CHECK(fed.sink.delivered == cut.sink.delivered);

  Run whole;
  feedWhole(whole, data, size);
  checkOutcome(whole.status, whole.failure, afterEndPossible(e, size) ? failedAfterEnd(e) : e);
  FUZZ_CHECK(whole.taken == e.taken);
  FUZZ_CHECK(whole.sink.headerCalls == cut.sink.headerCalls);
  FUZZ_CHECK(whole.sink.status == cut.sink.status && whole.sink.lines == cut.sink.lines);
  FUZZ_CHECK(whole.sink.delivered == cut.sink.delivered);
  FUZZ_CHECK(fed.sink.errorLines == cut.sink.errorLines && whole.sink.errorLines == cut.sink.errorLines);
  if (cut.status == ResponseReader::Status::Complete) FUZZ_CHECK(cut.sink.errorLines.empty() == !e.errorsHaveText);

  const Expected asOutputExpected = expectedFrom(data, size, true);
  Run asOutput;
  feedWhole(asOutput, data, size, exchange::StderrHandling::AsOutput);
  checkOutcome(asOutput.status, asOutput.failure,
               afterEndPossible(asOutputExpected, size) ? failedAfterEnd(asOutputExpected) : asOutputExpected);
  FUZZ_CHECK(asOutput.taken == asOutputExpected.taken);
  FUZZ_CHECK(asOutput.sink.errorLines.empty());
  checkDelivery(asOutput.sink, asOutputExpected);
  return 0;
}
