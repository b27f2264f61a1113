#include "exchange/response_reader.h"

#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "frontend/header_lines.h"

namespace exchange {
namespace {

constexpr std::string_view kSeparators[] = {"\r\n\r\n", "\n\n"};
constexpr std::string_view kStatusLineStart = "HTTP/";
constexpr size_t kStatusLineCodeOffset = 9;  // "HTTP/1.0 " precedes the code
constexpr size_t kNotFound = SIZE_MAX;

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
    copyStatus(line.substr(line.size() < kStatusLineCodeOffset ? line.size() : kStatusLineCodeOffset), status);
    return block + next;
  }
  bool statusFound = false, locationFound = false;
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

bool HeaderStage::findSeparator(const char* content, size_t length, size_t* start, size_t* end) const {
  // The collected text holds no separator, so a match takes at least one new byte; of the two,
  // the one that ends first ends the block.
  auto byteAt = [&](size_t i) { return i < length_ ? text_[i] : content[i - length_]; };
  size_t total = length_ + length;
  size_t bestEnd = kNotFound;
  for (std::string_view pattern : kSeparators) {
    size_t found = kNotFound;
    size_t first = length_ >= pattern.size() - 1 ? length_ - (pattern.size() - 1) : 0;
    for (size_t i = first; i < length_ && i + pattern.size() <= total && found == kNotFound; ++i) {
      size_t k = 0;
      while (k < pattern.size() && byteAt(i + k) == pattern[k]) ++k;
      if (k == pattern.size()) found = i;
    }
    if (found == kNotFound) {
      size_t inContent = std::string_view(content, length).find(pattern);
      if (inContent != std::string_view::npos) found = length_ + inContent;
    }
    if (found != kNotFound && found + pattern.size() < bestEnd) {
      bestEnd = found + pattern.size();
      *start = found;
    }
  }
  if (bestEnd == kNotFound) return false;
  *end = bestEnd;
  return true;
}

size_t HeaderStage::firstColon(const char* content, size_t length) const {
  if (colon_ != kNotFound) return colon_;
  const void* colon = std::memchr(content, ':', length);
  return colon ? length_ + static_cast<size_t>(static_cast<const char*>(colon) - content) : kNotFound;
}

void HeaderStage::append(const char* content, size_t length) {
  if (colon_ == kNotFound) colon_ = firstColon(content, length);
  std::memcpy(text_ + length_, content, length);
  length_ += length;
  text_[length_] = '\0';
}

void HeaderStage::handOver(const char* content, size_t length, size_t blockEnd) {
  size_t fromContent = blockEnd - length_;
  append(content, fromContent);
  char* headerLines = deriveStatusText(text_, status_);
  done_ = true;
  sink_.headers(status_, headerLines);
  if (length > fromContent) sink_.body(content + fromContent, length - fromContent);
}

void HeaderStage::giveUp(const char* content, size_t length) {
  done_ = true;
  if (length_ > 0) sink_.body(text_, length_);
  if (length > 0) sink_.body(content, length);
}

void HeaderStage::output(const char* content, size_t length) {
  if (done_) {
    if (length > 0) sink_.body(content, length);
    return;
  }
  const void* zero = std::memchr(content, '\0', length);
  size_t zeroAt = zero ? static_cast<size_t>(static_cast<const char*>(zero) - content) : kNotFound;
  size_t start = 0, end = 0;
  if (findSeparator(content, length, &start, &end)) {
    // A zero byte inside the block means the output has no header block at all.
    bool zeroInBlock = zeroAt != kNotFound && zeroAt < end - length_;
    size_t colon = firstColon(content, length);
    if (!zeroInBlock && colon < start && end < kHeaderBlockLimit) {
      handOver(content, length, end);
    } else {
      giveUp(content, length);
    }
    return;
  }
  if (zeroAt == kNotFound && length_ + length < kHeaderBlockLimit) {
    append(content, length);
  } else {
    giveUp(content, length);
  }
}

void HeaderStage::finish() {
  if (!done_) giveUp(nullptr, 0);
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
        stage_.output(reinterpret_cast<const char*>(record.content), record.contentLength);
        break;
      case fcgi::kStderr:
        if (stderrHandling_ == StderrHandling::AsOutput) {
          stage_.output(reinterpret_cast<const char*>(record.content), record.contentLength);
        } else {
          errors_.take(reinterpret_cast<const char*>(record.content), record.contentLength);
        }
        break;
      case fcgi::kEndRequest:
        stage_.finish();
        errors_.finish();
        status_ = Status::Complete;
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
