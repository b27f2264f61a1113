#include "exchange/response_reader.h"

#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "frontend/header_lines.h"

namespace exchange {
namespace {

constexpr std::string_view kStatusLineStart = "HTTP/";
constexpr size_t kStatusLineCodeOffset = 9;  // "HTTP/1.0 " precedes the code

// The line of `text` that starts at `from`: up to its line feed, a carriage return before it
// left out. `next` receives where the next line starts (the text's end after the last line).
std::string_view lineAt(std::string_view text, size_t from, size_t* next) {
  size_t lineFeed = text.find('\n', from);
  size_t end = lineFeed == std::string_view::npos ? text.size() : lineFeed;
  *next = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
  std::string_view line = text.substr(from, end - from);
  if (lineFeed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void copyStatus(std::string_view text, char* status) {
  size_t length = text.size() < kStatusTextRoom - 1 ? text.size() : kStatusTextRoom - 1;
  std::memcpy(status, text.data(), length);
  status[length] = '\0';
}

}  // namespace

char* deriveStatusText(char* block, char* status) {
  std::string_view text(block);
  size_t next = 0;
  if (text.substr(0, kStatusLineStart.size()) == kStatusLineStart) {
    std::string_view line = lineAt(text, 0, &next);
    // "HTTP/1.1 404 Not Found" gives "404 Not Found"; a line shorter than nine characters gives an
    // empty status, where the plain offset would lie past its end and make substr throw.
    copyStatus(line.substr(line.size() < kStatusLineCodeOffset ? line.size() : kStatusLineCodeOffset), status);
    return block + next;
  }
  bool statusFound = false, locationFound = false;
  // A Location line does not stop the search, since a Status line further down still decides.
  for (size_t at = 0; at < text.size() && !statusFound; at = next) {
    HeaderField field;
    if (!splitHeaderField(lineAt(text, at, &next), &field)) continue;
    if (base::equalIgnoringAsciiCase(field.name, "Status")) {
      copyStatus(field.value, status);
      statusFound = true;
    } else if (base::equalIgnoringAsciiCase(field.name, "Location")) {
      locationFound = true;
    }
  }
  if (!statusFound) copyStatus(locationFound ? "302 Moved" : "200 OK", status);
  return block;
}

namespace {

using Failure = ResponseReader::Failure;

// A header name: one or more characters of an HTTP token, so nothing (not even a blank) stands
// between it and its colon.
bool isHeaderName(std::string_view name) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const char lower = base::asciiLower(c);
    const bool letterOrDigit = (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
    if (!letterOrDigit && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Text that the host may write into its head as it is: no control character but the tab, so no
// line end and no terminator inside.
bool isPlainText(std::string_view text) {
  for (char c : text)
    if (base::isAsciiControl(static_cast<unsigned char>(c)) && c != '\t') return false;
  return true;
}

// A status as the host takes it: three digits from 100 to 999, then the end or a blank and the
// reason; blanks before it are skipped.
bool isStatusCode(std::string_view text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos || text.size() - at < 3) return false;
  for (size_t i = at; i < at + 3; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (text[at] == '0') return false;
  return text.size() == at + 3 || text[at + 3] == ' ' || text[at + 3] == '\t';
}

// One line of the block, its line end taken off; the first line may be a status line.
Failure judgeLine(std::string_view line, bool first) {
  if (!isPlainText(line)) return Failure::BadHeaderLine;
  if (first && line.substr(0, kStatusLineStart.size()) == kStatusLineStart) {
    const bool codeThere = line.size() > kStatusLineCodeOffset;
    return codeThere && isStatusCode(line.substr(kStatusLineCodeOffset)) ? Failure::None : Failure::BadStatus;
  }
  HeaderField field;
  if (!splitHeaderField(line, &field) || !isHeaderName(field.name)) return Failure::BadHeaderLine;
  if (base::equalIgnoringAsciiCase(field.name, "Status") && !isStatusCode(field.value)) return Failure::BadStatus;
  return Failure::None;
}

}  // namespace

size_t ResponseReader::HeaderStage::collectLine(const char* content, size_t length) {
  const void* lineFeed = std::memchr(content, '\n', length);
  const size_t count = lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - content) + 1 : length;
  if (length_ + count > kHeaderBlockLimit) {
    failure_ = Failure::HeaderTooLarge;
    return count;
  }
  std::memcpy(text_ + length_, content, count);
  length_ += count;
  text_[length_] = '\0';
  if (lineFeed) endLine();
  return count;
}

void ResponseReader::HeaderStage::endLine() {
  std::string_view line(text_ + lineStart_, length_ - lineStart_ - 1);
  const bool crLf = !line.empty() && line.back() == '\r';
  if (crLf) line.remove_suffix(1);
  const bool first = lineStart_ == 0;
  if (!line.empty()) {
    failure_ = judgeLine(line, first);
  } else if (first) {
    failure_ = Failure::NoHeaderBlock;  // the output begins with its blank line
  } else if (!crLf || lastLineEndedCrLf_) {
    done_ = true;  // "\n\n" or "\r\n\r\n": the end of the block
  } else {
    failure_ = Failure::BadHeaderLine;  // a lone carriage return after a line ended by a line feed
  }
  lastLineEndedCrLf_ = crLf;
  lineStart_ = length_;
}

void ResponseReader::HeaderStage::handOver() {
  char* headerLines = deriveStatusText(text_, status_);
  sink_.headers(status_, headerLines);
}

void ResponseReader::HeaderStage::output(const char* content, size_t length) {
  if (done_) {
    if (length > 0) sink_.body(content, length);
    return;
  }
  size_t taken = 0;
  while (taken < length && !done_ && failure_ == Failure::None)
    taken += collectLine(content + taken, length - taken);
  if (!done_) return;
  handOver();
  if (taken < length) sink_.body(content + taken, length - taken);
}

void ResponseReader::HeaderStage::finish() {
  if (done_ || failure_ != Failure::None) return;
  failure_ = length_ == 0 ? Failure::EmptyAnswer : Failure::NoHeaderBlock;
}

fcgi::Framing ResponseReader::responseFraming(const uint8_t* header) {
  // A header of another version says nothing reliable about its lengths.
  if (header[0] != fcgi::kVersion1) return fcgi::Framing::HeaderAlone;
  switch (header[1]) {
    case fcgi::kStdout:
    case fcgi::kStderr:
      return fcgi::Framing::Whole;
    case fcgi::kEndRequest:
      // The bytes after the end-request record are not the response's.
      return fcgi::Framing::WholeLast;
    case fcgi::kGetValuesResult:
    case fcgi::kUnknownType:
      return fcgi::decodeRequestId(header) == fcgi::kNullRequestId ? fcgi::Framing::Whole : fcgi::Framing::HeaderAlone;
    default:
      return fcgi::Framing::HeaderAlone;
  }
}

ResponseReader::Failure ResponseReader::failure() const { return failure_; }

void ResponseReader::takeOutput(const fcgi::RecordView& record) {
  stage_.output(reinterpret_cast<const char*>(record.content), record.contentLength);
  if (stage_.failure() == Failure::None) return;
  // Nothing of the output has reached the client, and nothing more will: the error output held
  // is logged, the rest of the answer is not read.
  errors_.finish();
  failure_ = stage_.failure();
  status_ = Status::Failed;
}

ResponseReader::Window ResponseReader::window() {
  if (status_ != Status::NeedMore) return {nullptr, 0};
  return assembler_.window();
}

void ResponseReader::fail(Failure failure, const fcgi::RecordView& record) {
  status_ = Status::Failed;
  failure_ = failure;
  failedRecord_ = record;
  failedRecord_.content = nullptr;
  failedRecord_.contentLength = 0;
}

bool ResponseReader::belongs(const fcgi::RecordView& record) {
  if (record.version != fcgi::kVersion1) {
    fail(Failure::ForeignVersion, record);
    return false;
  }
  switch (record.type) {
    case fcgi::kStdout:
    case fcgi::kStderr:
    case fcgi::kEndRequest:
      if (record.requestId == requestId_) return true;
      break;
    case fcgi::kGetValuesResult:
    case fcgi::kUnknownType:
      if (record.requestId == fcgi::kNullRequestId) return true;
      break;
    default:
      fail(Failure::ForeignType, record);
      return false;
  }
  fail(Failure::ForeignRequestId, record);
  return false;
}

void ResponseReader::takeRecords() {
  while (status_ == Status::NeedMore && assembler_.ready()) {
    fcgi::RecordView record = assembler_.record();
    if (!belongs(record)) return;
    switch (record.type) {
      case fcgi::kStdout:
        takeOutput(record);
        break;
      case fcgi::kStderr:
        if (stderrHandling_ == StderrHandling::AsOutput) {
          takeOutput(record);
        } else {
          errors_.take(reinterpret_cast<const char*>(record.content), record.contentLength);
        }
        break;
      case fcgi::kEndRequest:
        stage_.finish();
        errors_.finish();
        failure_ = stage_.failure();
        status_ = failure_ == Failure::None ? Status::Complete : Status::Failed;
        return;
      default:
        sink_.managementRecord(record.type, record.content, record.contentLength);
        break;
    }
    assembler_.next();
  }
}

ResponseReader::Status ResponseReader::advance(size_t count) {
  if (status_ != Status::NeedMore) return status_;
  assembler_.advance(count);
  takeRecords();
  return status_;
}

size_t ResponseReader::feed(const uint8_t* bytes, size_t count) {
  size_t taken = 0;
  while (taken < count && status_ == Status::NeedMore) {
    taken += assembler_.feed(bytes + taken, count - taken);
    takeRecords();
  }
  // The application wrote past the end of its answer: whatever it is, it is no answer of this
  // request, and would be read as the start of the next one's.
  if (status_ == Status::Complete && taken < count) fail(Failure::AfterEnd, fcgi::RecordView{});
  return taken;
}

}  // namespace exchange
