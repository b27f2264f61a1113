#include "fcgi/record_writer.h"

#include <cstring>

#include "fcgi/name_value.h"

namespace fcgi {

RecordWriter::~RecordWriter() {
  base::releaseAllocation(buffer_);
  base::releaseAllocation(held_);
}

bool RecordWriter::open(uint8_t type, uint16_t requestId, size_t contentRoom, WriteAllFn write, int connection) {
  if (contentRoom > kLargestRoom) contentRoom = kLargestRoom;
  if (contentRoom < kSmallestRoom) contentRoom = kSmallestRoom;
  contentRoom &= ~size_t{7};
  base::releaseAllocation(buffer_);
  buffer_ = static_cast<uint8_t*>(base::tryAllocate(kHeaderLength + contentRoom + kHeaderLength));
  if (!buffer_) return false;
  room_ = contentRoom;
  cursor_ = contentStart();
  type_ = type;
  requestId_ = requestId;
  write_ = write;
  connection_ = connection;
  return true;
}

bool RecordWriter::holdFullRecords(size_t bytes) {
  if (heldCapacity_ != 0) return false;
  // Room for at least one full record and the end record behind it.
  const size_t least = kHeaderLength + room_ + 2 * kHeaderLength;
  heldCapacity_ = bytes > least ? bytes : least;
  return true;
}

// The buffer of held records is taken when the first record is to be held, so a stream that never
// fills a record costs none; without the memory for it, records go out one by one.
bool RecordWriter::haveHeldBuffer() {
  if (held_) return true;
  if (heldCapacity_ == 0) return false;
  held_ = static_cast<uint8_t*>(base::tryAllocate(heldCapacity_));
  if (!held_) heldCapacity_ = 0;
  return held_ != nullptr;
}

void RecordWriter::collectInto(base::ByteBuffer* bytes) {
  collect_ = bytes;
  if (bytes && !failed_ && heldUsed_ > 0 && bytes->append(held_, heldUsed_)) heldUsed_ = 0;
}

void RecordWriter::fail() {
  failed_ = true;
  cursor_ = contentStart();
}

bool RecordWriter::sendHeld() {
  if (failed_) return false;
  if (heldUsed_ == 0) return true;
  size_t count = heldUsed_;
  heldUsed_ = 0;
  if (write_(connection_, held_, count)) return true;
  fail();
  return false;
}

// Passes framed records on: into the collection, straight to the connection, or into the held
// records, which go out first when the new ones would not fit.
void RecordWriter::deliver(const uint8_t* bytes, size_t count) {
  if (collect_) {
    if (!collect_->append(bytes, count)) fail();
    return;
  }
  if (!haveHeldBuffer()) {
    if (!write_(connection_, bytes, count)) fail();
    return;
  }
  if (heldUsed_ + count > heldCapacity_ && !sendHeld()) return;
  std::memcpy(held_ + heldUsed_, bytes, count);
  heldUsed_ += count;
}

// The content in the room as one record; with `withEndRecord` the empty record that ends the
// stream follows in the same delivery (the buffer has room for its header beyond the content's).
void RecordWriter::emitContent(bool withEndRecord) {
  const size_t contentLength = static_cast<size_t>(cursor_ - contentStart());
  // A full room is a multiple of 8 long, so it takes no padding.
  const uint8_t padding = paddingFor(contentLength);
  std::memset(cursor_, 0, padding);
  encodeRecordHeader(buffer_, type_, requestId_, static_cast<uint16_t>(contentLength), padding);
  size_t total = kHeaderLength + contentLength + padding;
  if (withEndRecord) {
    encodeRecordHeader(buffer_ + total, type_, requestId_, 0, 0);
    total += kHeaderLength;
  }
  deliver(buffer_, total);
  cursor_ = contentStart();
  if (!failed_) anythingFramed_ = true;
}

bool RecordWriter::finishRecord(bool closing, bool withEndRecord) {
  if (failed_) return false;
  const bool full = cursor_ == roomEnd();
  const bool endRecord = closing && withEndRecord;
  if (cursor_ != contentStart()) {
    emitContent(endRecord);
  } else if (endRecord) {
    uint8_t header[kHeaderLength];
    encodeRecordHeader(header, type_, requestId_, 0, 0);
    deliver(header, sizeof header);
  }
  // Only a full record may wait for more; everything else sends what is held.
  if (!failed_ && (closing || !full)) sendHeld();
  return !failed_;
}

bool RecordWriter::frame() { return finishRecord(false, false); }

bool RecordWriter::close(bool withEndRecord) { return finishRecord(true, withEndRecord); }

bool RecordWriter::put(const void* bytes, size_t count) {
  if (failed_) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (;;) {
    const size_t room = static_cast<size_t>(roomEnd() - cursor_);
    const size_t take = count < room ? count : room;
    if (take > 0) {
      std::memcpy(cursor_, p, take);
      cursor_ += take;
      p += take;
      count -= take;
    }
    if (count == 0) return true;
    if (!frame()) return false;
  }
}

bool RecordWriter::putPair(const void* name, uint32_t nameLength, const void* value, uint32_t valueLength) {
  uint8_t lengths[kLongestPairLengths];
  const size_t n = encodePairLengths(lengths, nameLength, valueLength);
  // A put of no bytes cannot fail, so an empty value costs nothing on the wire.
  return put(lengths, n) && put(name, nameLength) && put(value, valueLength);
}

}  // namespace fcgi
