// Name-value pairs, the content of parameter and get-values records.
//
//   name length | value length | name bytes | value bytes
//   a length below 128 is one byte; any other is four bytes, big-endian, with the top bit set
//
// A list of pairs may span several records of its stream: the stream's whole content is one list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fcgi {

// The most bytes the two lengths of a pair take.
constexpr size_t kLongestPairLengths = 8;

// Writes both lengths of a pair into out; returns the count of bytes (2 to 8).
size_t encodePairLengths(uint8_t* out, uint32_t nameLength, uint32_t valueLength);

// The count of bytes a whole pair takes on the wire.
size_t encodedPairSize(uint32_t nameLength, uint32_t valueLength);

// Writes a whole pair into out (room for encodedPairSize bytes); returns the count written.
size_t encodePair(uint8_t* out, const void* name, uint32_t nameLength, const void* value, uint32_t valueLength);

// One decoded pair; the bytes are those of the list it was read from.
struct NameValuePair {
  const uint8_t* name = nullptr;
  uint32_t nameLength = 0;
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
};

// Reads the pairs of [bytes, bytes + count) one at a time.
class PairDecoder {
 public:
  PairDecoder(const uint8_t* bytes, size_t count) : at_(bytes), end_(bytes + count) {}

  // The next pair. False at the end of the list, or at a length or a pair that runs past the end
  // (malformed() then tells), after which every call is false.
  bool next(NameValuePair* pair);
  bool malformed() const { return malformed_; }

 private:
  bool readLength(uint32_t* length);

  const uint8_t* at_;
  const uint8_t* end_;
  bool malformed_ = false;
};

}  // namespace fcgi
