// The FastCGI 1.0 record format, shared by both directions and both sides.
//
//   +---------+------+------------+----------------+---------+----------+
//   | version | type | request id | content length | padding | reserved |   8 bytes
//   |    1    |  1   |  2 (BE)    |     2 (BE)     |    1    |    1     |
//   +---------+------+------------+----------------+---------+----------+
//   content (0..65535 bytes), then padding (0..255 bytes)
//
//   begin-request body:  role (2, BE) | flags (1) | reserved (5)
//   end-request body:    application status (4, BE) | protocol status (1) | reserved (3)
//   unknown-type body:   the type not understood (1) | reserved (7)
//
// Encoders are pure functions over bytes, so they are tested against exact byte strings.
// appendRecord frames a whole padded record into a growable buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.h"

namespace fcgi {

constexpr uint8_t kVersion1 = 1;
enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};
// Management records carry this id; a request never does.
constexpr uint16_t kNullRequestId = 0;
constexpr uint16_t kRoleResponder = 1;
constexpr uint16_t kRoleAuthorizer = 2;
constexpr uint16_t kRoleFilter = 3;
constexpr uint8_t kFlagKeepConn = 1;
constexpr uint8_t kRequestComplete = 0;
constexpr uint8_t kCantMpxConn = 1;
constexpr uint8_t kOverloaded = 2;
constexpr uint8_t kUnknownRole = 3;

constexpr size_t kHeaderLength = 8;
constexpr size_t kMaxContentLength = 65535;
constexpr size_t kMaxPaddingLength = 255;
constexpr size_t kLargestRecord = kHeaderLength + kMaxContentLength + kMaxPaddingLength;

struct RecordHeader {
  uint8_t version;
  uint8_t type;
  uint8_t requestIdB1;
  uint8_t requestIdB0;
  uint8_t contentLengthB1;
  uint8_t contentLengthB0;
  uint8_t paddingLength;
  uint8_t reserved;
};
static_assert(sizeof(RecordHeader) == kHeaderLength, "a record header is 8 bytes");

struct BeginRequestBody {
  uint8_t roleB1;
  uint8_t roleB0;
  uint8_t flags;
  uint8_t reserved[5];
};
static_assert(sizeof(BeginRequestBody) == 8, "a begin-request body is 8 bytes");

struct EndRequestBody {
  uint8_t appStatusB3;
  uint8_t appStatusB2;
  uint8_t appStatusB1;
  uint8_t appStatusB0;
  uint8_t protocolStatus;
  uint8_t reserved[3];
};
static_assert(sizeof(EndRequestBody) == 8, "an end-request body is 8 bytes");

struct UnknownTypeBody {
  uint8_t type;
  uint8_t reserved[7];
};
static_assert(sizeof(UnknownTypeBody) == 8, "an unknown-type body is 8 bytes");

// The whole begin-request, end-request and unknown-type records: a header and an 8-byte body.
constexpr size_t kBeginRequestRecordLength = kHeaderLength + sizeof(BeginRequestBody);
constexpr size_t kEndRequestRecordLength = kHeaderLength + sizeof(EndRequestBody);
constexpr size_t kUnknownTypeRecordLength = kHeaderLength + sizeof(UnknownTypeBody);

// Writes an 8-byte header into out.
inline void encodeRecordHeader(uint8_t* out, uint8_t type, uint16_t requestId, uint16_t contentLength,
                               uint8_t paddingLength) {
  out[0] = kVersion1;
  out[1] = type;
  out[2] = static_cast<uint8_t>(requestId >> 8);
  out[3] = static_cast<uint8_t>(requestId & 0xFF);
  out[4] = static_cast<uint8_t>(contentLength >> 8);
  out[5] = static_cast<uint8_t>(contentLength & 0xFF);
  out[6] = paddingLength;
  out[7] = 0;
}

// Appends one whole record of `type` carrying `length` bytes of `content`, padded with zeros to a
// multiple of 8. False when `length` is more than a record's content holds (nothing appended) or
// memory ran out (part of the record may stand appended).
[[nodiscard]] bool appendRecord(base::ByteBuffer& out, uint8_t type, uint16_t requestId, const void* content,
                                size_t length);

inline uint16_t decodeRequestId(const uint8_t* header) {
  return static_cast<uint16_t>((header[2] << 8) | header[3]);
}
inline uint16_t decodeContentLength(const uint8_t* header) {
  return static_cast<uint16_t>((header[4] << 8) | header[5]);
}
inline uint8_t decodePaddingLength(const uint8_t* header) { return header[6]; }

// From a begin-request body.
inline uint16_t decodeRole(const uint8_t* body) { return static_cast<uint16_t>((body[0] << 8) | body[1]); }
inline bool decodeKeepConnection(const uint8_t* body) { return (body[2] & kFlagKeepConn) != 0; }

// From an end-request body.
inline uint32_t decodeAppStatus(const uint8_t* body) {
  return (static_cast<uint32_t>(body[0]) << 24) | (static_cast<uint32_t>(body[1]) << 16) |
         (static_cast<uint32_t>(body[2]) << 8) | body[3];
}

// The whole 16-byte begin-request record.
inline void encodeBeginRequest(uint8_t* out, uint16_t requestId, uint16_t role, bool keepConnection) {
  encodeRecordHeader(out, kBeginRequest, requestId, 8, 0);
  out[8] = static_cast<uint8_t>(role >> 8);
  out[9] = static_cast<uint8_t>(role & 0xFF);
  out[10] = keepConnection ? kFlagKeepConn : 0;
  for (int i = 11; i < 16; ++i) out[i] = 0;
}

// The whole 16-byte end-request record.
inline void encodeEndRequest(uint8_t* out, uint16_t requestId, uint32_t appStatus, uint8_t protocolStatus) {
  encodeRecordHeader(out, kEndRequest, requestId, 8, 0);
  out[8] = static_cast<uint8_t>(appStatus >> 24);
  out[9] = static_cast<uint8_t>(appStatus >> 16);
  out[10] = static_cast<uint8_t>(appStatus >> 8);
  out[11] = static_cast<uint8_t>(appStatus);
  out[12] = protocolStatus;
  out[13] = out[14] = out[15] = 0;
}

// The whole 16-byte unknown-type record, a management record, answering a record of `type`.
inline void encodeUnknownType(uint8_t* out, uint8_t type) {
  encodeRecordHeader(out, kUnknownType, kNullRequestId, 8, 0);
  out[8] = type;
  for (int i = 9; i < 16; ++i) out[i] = 0;
}

// Padding that brings a content length up to the next multiple of 8.
constexpr uint8_t paddingFor(size_t contentLength) {
  return static_cast<uint8_t>((8 - (contentLength % 8)) % 8);
}

}  // namespace fcgi
