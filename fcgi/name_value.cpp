/*
 * Encodes and decodes FastCGI name-value pairs. The encoders do not check the space in out, so the
 * caller must provide enough of it; PairDecoder checks each length against the end of its list and
 * stops for good at the first that does not fit.
 */
#include "fcgi/name_value.h"

#include <cstring>

namespace fcgi {
namespace {

constexpr uint32_t kLongLengthFlag = 0x80000000u;

size_t encodeLength(uint8_t* out, uint32_t length) {
  if (length < 128) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  // 300 becomes the bytes 80 00 01 2C. The top bit is taken by the flag, so a length must stay
  // below 0x80000000.
  length |= kLongLengthFlag;
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return 4;
}

// Must agree with encodeLength, or encodedPairSize would differ from what encodePair writes.
size_t lengthSize(uint32_t length) { return length < 128 ? 1 : 4; }

}  // namespace

size_t encodePairLengths(uint8_t* out, uint32_t nameLength, uint32_t valueLength) {
  size_t n = encodeLength(out, nameLength);
  return n + encodeLength(out + n, valueLength);
}

size_t encodedPairSize(uint32_t nameLength, uint32_t valueLength) {
  return lengthSize(nameLength) + lengthSize(valueLength) + nameLength + valueLength;
}

size_t encodePair(uint8_t* out, const void* name, uint32_t nameLength, const void* value, uint32_t valueLength) {
  size_t n = encodePairLengths(out, nameLength, valueLength);
  if (nameLength > 0) std::memcpy(out + n, name, nameLength);
  if (valueLength > 0) std::memcpy(out + n + nameLength, value, valueLength);
  return n + nameLength + valueLength;
}

bool PairDecoder::readLength(uint32_t* length) {
  if (at_ >= end_) return false;
  if ((*at_ & 0x80) == 0) {
    *length = *at_++;
    return true;
  }
  if (end_ - at_ < 4) return false;
  *length = (static_cast<uint32_t>(at_[0] & 0x7F) << 24) | (static_cast<uint32_t>(at_[1]) << 16) |
            (static_cast<uint32_t>(at_[2]) << 8) | at_[3];
  at_ += 4;
  return true;
}

bool PairDecoder::next(NameValuePair* pair) {
  if (malformed_ || at_ >= end_) return false;
  uint32_t nameLength = 0;
  uint32_t valueLength = 0;
  if (!readLength(&nameLength) || !readLength(&valueLength)) {
    malformed_ = true;
    return false;
  }
  size_t left = static_cast<size_t>(end_ - at_);
  // Subtracting from left avoids a sum that could overflow: with 10 bytes left and a name of 4, a
  // value of 7 fails against 6.
  if (nameLength > left || valueLength > left - nameLength) {
    malformed_ = true;
    return false;
  }
  pair->name = at_;
  pair->nameLength = nameLength;
  pair->value = at_ + nameLength;
  pair->valueLength = valueLength;
  at_ += nameLength + valueLength;
  return true;
}

}  // namespace fcgi
