// Framing a stream's bytes as records of one type, for one request.
//
//   buffer:  header (8) | room for content (contentRoom) | room for the end record's header (8)
//                          ^ cursor: put() fills from here, or the caller fills and setCursor()s
//
// Whenever the room is full its content goes out as one record of contentRoom bytes without
// padding; frame(), sendHeld() and close() send the rest as a record padded to a multiple of 8,
// and close() adds the empty record that ends the stream, in the same write. Where records go:
//   - straight to write(connection, ...), one call per record (the default);
//   - held: full records collect in a buffer of a given size and go out together when the next
//     would not fit, or with anything that is not a full record (fewer writes, the same bytes);
//   - collected: appended to a ByteBuffer of the caller's, which sends several streams in one write.
// The first write that fails, or a collection that runs out of memory, fails the writer: it takes
// nothing more until clearFailure().
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.h"
#include "fcgi/record.h"

namespace fcgi {

// Writes all `count` bytes to the connection; false when it could not.
using WriteAllFn = bool (*)(int connection, const void* bytes, size_t count);

class RecordWriter {
 public:
  static constexpr size_t kSmallestRoom = 8;
  static constexpr size_t kLargestRoom = 65528;  // the largest multiple of 8 a record's content allows

  RecordWriter() noexcept = default;
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Records of `type` for `requestId` with room for `contentRoom` content bytes each (rounded down
  // to a multiple of 8, within kSmallestRoom..kLargestRoom), written to `connection`. False when
  // memory ran out (the writer is then unusable).
  [[nodiscard]] bool open(uint8_t type, uint16_t requestId, size_t contentRoom, WriteAllFn write, int connection);

  // Full records collect up to `bytes` (at least a full record and the end record) before they are
  // written in one call. The buffer for them is taken when the first is to be held; without the
  // memory for it they go out one by one. False (nothing changed) when records are held already.
  [[nodiscard]] bool holdFullRecords(size_t bytes);
  // Records are appended to `bytes` instead of being written, the held ones first (those stay
  // held, to be written before the collection, when memory for them ran out).
  void collectInto(base::ByteBuffer* bytes);

  // The room for content: [contentStart(), roomEnd()), filled up to cursor().
  uint8_t* contentStart() const { return buffer_ + kHeaderLength; }
  uint8_t* roomEnd() const { return contentStart() + room_; }
  uint8_t* cursor() const { return cursor_; }
  // The caller has filled the room up to `position`.
  void setCursor(uint8_t* position) { cursor_ = position; }

  // Appends content, framing a record whenever the room fills. False once the writer has failed.
  bool put(const void* bytes, size_t count);
  // Appends one name-value pair.
  bool putPair(const void* name, uint32_t nameLength, const void* value, uint32_t valueLength);

  // Frames the content in the room as one record (none for an empty room). A full record may stay
  // held; any other goes out together with what is held.
  bool frame();
  // Writes the held records.
  bool sendHeld();
  // Frames the rest, adds the empty record that ends the stream unless told not to, and writes
  // everything.
  bool close(bool withEndRecord = true);

  bool failed() const { return failed_; }
  void clearFailure() { failed_ = false; }
  // Some record with content has been framed.
  bool anythingFramed() const { return anythingFramed_; }

 private:
  void fail();
  void deliver(const uint8_t* bytes, size_t count);
  void emitContent(bool withEndRecord);
  bool haveHeldBuffer();
  bool finishRecord(bool closing, bool withEndRecord);

  uint8_t* buffer_ = nullptr;  // owned
  size_t room_ = 0;
  uint8_t* cursor_ = nullptr;
  uint8_t type_ = 0;
  uint16_t requestId_ = 0;
  WriteAllFn write_ = nullptr;
  int connection_ = -1;
  base::ByteBuffer* collect_ = nullptr;
  uint8_t* held_ = nullptr;    // owned
  size_t heldCapacity_ = 0;
  size_t heldUsed_ = 0;
  bool failed_ = false;
  bool anythingFramed_ = false;
};

}  // namespace fcgi
