// Cutting a byte stream into records, wherever the reads happen to cut it.
//
//   Header ──8 bytes──> framing rule ──Whole / WholeLast──> Content ──content + padding──> Ready
//                                   └──HeaderAlone, or nothing follows the header─────────> Ready
//   Ready ──next()──> Header (with the bytes of the next header read ahead, if any)
//
// Bytes come in one of two ways:
//   - window() / advance(n): the caller reads straight into the assembler's record buffer. A window
//     takes the rest of the record and, under the Whole rule, the next record's header with it, so
//     a stream of records costs one read each.
//   - feed(bytes, n): the caller has read into its own buffer. A record that lies whole in those
//     bytes is not copied: its view points into them, so the caller keeps them unchanged until
//     next(). Only a record cut by the end of the bytes is collected in the record buffer. Feed
//     never takes a byte beyond the record it completes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fcgi/record.h"

namespace fcgi {

// A complete record. For a header taken alone the content is empty.
struct RecordView {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t requestId = 0;
  const uint8_t* content = nullptr;
  uint16_t contentLength = 0;
};

// What follows a complete header.
enum class Framing : uint8_t {
  Whole,        // content and padding; the next record's header may be read with them
  WholeLast,    // content and padding, and nothing after them belongs to the stream
  HeaderAlone,  // nothing: the header is handed over as it is, without waiting for its lengths
};
using FramingRule = Framing (*)(const uint8_t* header);

// A header of another version says nothing reliable about its lengths: it comes alone.
Framing framingOfVersion1(const uint8_t* header);

class RecordAssembler {
 public:
  struct Window {
    uint8_t* data;
    size_t size;
  };
  static constexpr size_t kCapacity = kLargestRecord + kHeaderLength;  // with a header read ahead

  explicit RecordAssembler(FramingRule rule = framingOfVersion1) : rule_(rule) {}
  RecordAssembler(const RecordAssembler&) = delete;
  RecordAssembler& operator=(const RecordAssembler&) = delete;

  // Where the next bytes of the stream belong; empty while a record is ready.
  Window window();
  // `count` bytes (at most the window's size) have been put at window().data.
  void advance(size_t count);

  // Takes bytes until a record is ready; returns the count taken (0 while a record is ready).
  size_t feed(const uint8_t* bytes, size_t count);

  bool ready() const { return state_ == State::Ready; }
  // The ready record; its content stays valid until next().
  RecordView record() const;
  // Lets the ready record go and starts on the next one (nothing while no record is ready).
  void next();
  // Forgets everything, for a new stream.
  void reset();
  // Some bytes of a record have arrived, but not all of it.
  bool midRecord() const { return state_ == State::Content || (state_ == State::Header && have_ > 0); }

 private:
  enum class State { Header, Content, Ready };

  // The header in bytes_ is complete: decides what follows it.
  void startRecord();
  size_t contentEnd() const { return kHeaderLength + need_; }
  size_t windowEnd() const;

  FramingRule rule_;
  State state_ = State::Header;
  Framing framing_ = Framing::Whole;
  size_t have_ = 0;   // bytes held in bytes_: the header, content and padding, any read ahead
  size_t need_ = 0;   // content and padding of the current record
  const uint8_t* ready_ = nullptr;   // the ready record: bytes_, or the caller's bytes
  uint8_t bytes_[kCapacity];
};

}  // namespace fcgi
