/*
 * Builds a record's header on the stack and appends header, content and zero padding in turn,
 * stopping at the first append that fails.
 */
#include "fcgi/record.h"

namespace fcgi {

bool appendRecord(base::ByteBuffer& out, uint8_t type, uint16_t requestId, const void* content, size_t length) {
  if (length > kMaxContentLength) return false;
  static constexpr uint8_t kZeros[8] = {};
  const uint8_t padding = paddingFor(length);
  uint8_t header[kHeaderLength];
  encodeRecordHeader(header, type, requestId, static_cast<uint16_t>(length), padding);
  return out.append(header, sizeof header) && out.append(content, length) && out.append(kZeros, padding);
}

}  // namespace fcgi
