#include "exchange/response_reader.h"

#include <cstring>
#include <string_view>

namespace exchange {
namespace {

constexpr std::string_view kCrlfSeparator = "\r\n\r\n";
constexpr std::string_view kLfSeparator = "\n\n";
constexpr size_t kNotFound = SIZE_MAX;

char* skipAtMost(char* text, size_t count) {
  size_t length = std::strlen(text);
  return text + (count < length ? count : length);
}

}  // namespace

char* deriveStatusText(char* block, char* status) {
  const char* statusStart = nullptr;
  char* headerLines = block;
  if (char* statusLine = std::strstr(block, "HTTP/")) {
    char* start = skipAtMost(statusLine, 9);
    statusStart = start;
    char* lineFeed = std::strchr(start, '\n');
    headerLines = lineFeed ? lineFeed + 1 : start + std::strlen(start);
  } else if (char* statusHeader = std::strstr(block, "tatus:")) {
    statusStart = skipAtMost(statusHeader, 7);
  }
  if (std::strstr(block, "ocation:")) statusStart = "302 Moved";
  if (!statusStart) statusStart = "200 OK";

  size_t length = 0;
  while (length < kStatusTextRoom - 1 && statusStart[length] && statusStart[length] != '\n') ++length;
  if (statusStart[length] == '\n' && length > 0 && statusStart[length - 1] == '\r') --length;
  std::memcpy(status, statusStart, length);
  status[length] = '\0';
  return headerLines;
}

bool HeaderStage::findSeparator(const char* content, size_t length, size_t* start, size_t* end) const {
  // The collected text holds no separator, so a match must take at least one new byte.
  auto byteAt = [&](size_t i) { return i < length_ ? text_[i] : content[i - length_]; };
  for (std::string_view pattern : {kCrlfSeparator, kLfSeparator}) {
    size_t total = length_ + length;
    size_t first = length_ >= pattern.size() - 1 ? length_ - (pattern.size() - 1) : 0;
    for (size_t i = first; i < length_ && i + pattern.size() <= total; ++i) {
      size_t k = 0;
      while (k < pattern.size() && byteAt(i + k) == pattern[k]) ++k;
      if (k == pattern.size()) {
        *start = i;
        *end = i + pattern.size();
        return true;
      }
    }
    size_t inContent = std::string_view(content, length).find(pattern);
    if (inContent != std::string_view::npos) {
      *start = length_ + inContent;
      *end = *start + pattern.size();
      return true;
    }
  }
  return false;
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
  switch (header[1]) {
    case fcgi::kStdout:
    case fcgi::kStderr:
      return fcgi::Framing::Whole;
    case fcgi::kEndRequest:
      // The bytes after the end-request record are not the response's.
      return fcgi::Framing::WholeLast;
    default:
      return fcgi::Framing::HeaderAlone;
  }
}

ResponseReader::Window ResponseReader::window() {
  if (status_ != Status::NeedMore) return {nullptr, 0};
  return assembler_.window();
}

void ResponseReader::takeRecords() {
  while (status_ == Status::NeedMore && assembler_.ready()) {
    fcgi::RecordView record = assembler_.record();
    switch (record.type) {
      case fcgi::kStdout:
      case fcgi::kStderr:
        stage_.output(reinterpret_cast<const char*>(record.content), record.contentLength);
        break;
      case fcgi::kEndRequest:
        stage_.finish();
        status_ = Status::Complete;
        return;
      default:
        status_ = Status::Failed;
        return;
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
  return taken;
}

}  // namespace exchange
