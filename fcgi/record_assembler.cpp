#include "fcgi/record_assembler.h"

#include <cstring>

namespace fcgi {
namespace {

// Content and padding of a record, as its header gives them.
size_t bodyLength(const uint8_t* header) { return decodeContentLength(header) + decodePaddingLength(header); }

}  // namespace

Framing framingOfVersion1(const uint8_t* header) {
  return header[0] == kVersion1 ? Framing::Whole : Framing::HeaderAlone;
}

size_t RecordAssembler::windowEnd() const {
  return contentEnd() + (framing_ == Framing::Whole ? kHeaderLength : 0);
}

RecordAssembler::Window RecordAssembler::window() {
  switch (state_) {
    case State::Header:
      return {bytes_ + have_, kHeaderLength - have_};
    case State::Content:
      return {bytes_ + have_, windowEnd() - have_};
    case State::Ready:
      break;
  }
  return {nullptr, 0};
}

void RecordAssembler::startRecord() {
  framing_ = rule_(bytes_);
  need_ = framing_ == Framing::HeaderAlone ? 0 : bodyLength(bytes_);
  if (need_ > 0) {
    state_ = State::Content;
    return;
  }
  // Nothing follows the header: the record is whole, and nothing is read ahead for it.
  state_ = State::Ready;
  ready_ = bytes_;
}

void RecordAssembler::advance(size_t count) {
  if (state_ == State::Ready) return;
  have_ += count;
  if (state_ == State::Header) {
    if (have_ == kHeaderLength) startRecord();
  } else if (have_ >= contentEnd()) {
    state_ = State::Ready;
    ready_ = bytes_;
  }
}

size_t RecordAssembler::feed(const uint8_t* bytes, size_t count) {
  size_t taken = 0;
  while (taken < count && state_ != State::Ready) {
    const size_t available = count - taken;
    if (state_ == State::Header && have_ == 0 && available >= kHeaderLength) {
      // A record whole in the caller's bytes is used where it lies.
      const uint8_t* header = bytes + taken;
      Framing framing = rule_(header);
      size_t need = framing == Framing::HeaderAlone ? 0 : bodyLength(header);
      if (available >= kHeaderLength + need) {
        framing_ = framing;
        need_ = need;
        ready_ = header;
        state_ = State::Ready;
        return taken + kHeaderLength + need;
      }
    }
    // Collected up to the end of the record's own bytes: feed reads nothing ahead.
    size_t room = (state_ == State::Header ? kHeaderLength : contentEnd()) - have_;
    size_t n = available < room ? available : room;
    std::memcpy(bytes_ + have_, bytes + taken, n);
    taken += n;
    advance(n);
  }
  return taken;
}

RecordView RecordAssembler::record() const {
  RecordView view;
  if (state_ != State::Ready) return view;
  view.version = ready_[0];
  view.type = ready_[1];
  view.requestId = decodeRequestId(ready_);
  view.contentLength = framing_ == Framing::HeaderAlone ? 0 : decodeContentLength(ready_);
  view.content = ready_ + kHeaderLength;
  return view;
}

void RecordAssembler::next() {
  if (state_ != State::Ready) return;
  // Bytes read ahead beyond the record are the start of the next header.
  size_t ahead = ready_ == bytes_ && have_ > contentEnd() ? have_ - contentEnd() : 0;
  if (ahead > 0) std::memcpy(bytes_, bytes_ + contentEnd(), ahead);
  have_ = ahead;
  need_ = 0;
  ready_ = nullptr;
  state_ = State::Header;
  if (have_ == kHeaderLength) startRecord();
}

void RecordAssembler::reset() {
  state_ = State::Header;
  have_ = 0;
  need_ = 0;
  ready_ = nullptr;
}

}  // namespace fcgi
