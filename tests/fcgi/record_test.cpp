// The record layouts as exact bytes.
#include <gtest/gtest.h>

#include <string>

#include "fcgi/record.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using testing_records::hex;

// Checks the record encoders against exact bytes written out as hex, and reads the fields back
// with the decoders. The fixed layouts come first: the eight-byte header, then the begin, end and
// unknown-type records, whose bodies start at offset 8. The padding rule follows, and last
// appendRecord, which combines header, content and padding behind what a buffer already holds.
TEST(RecordHeader, FieldsAreBigEndianInTheirPlaces) {
  struct Case {
    int line;
    uint8_t type;
    uint16_t id, length;
    uint8_t padding;
    const char* bytes;
  } cases[] = {
      {__LINE__, fcgi::kParams, 0x2345, 0, 0, "01 04 23 45 00 00 00 00"},
      {__LINE__, fcgi::kStdout, 1, 65535, 255, "01 06 00 01 FF FF FF 00"},
      {__LINE__, fcgi::kGetValues, 0, 0x0102, 6, "01 09 00 00 01 02 06 00"},
  };
  // The header array starts uninitialised, so the hex comparison also proves that the encoder
  // writes all eight bytes, the last one as zero. The ids and lengths with unequal bytes, such as
  // 0x0102 giving "01 02", would show a swapped order.
  for (const Case& c : cases) {
    uint8_t header[fcgi::kHeaderLength];
    fcgi::encodeRecordHeader(header, c.type, c.id, c.length, c.padding);
    EXPECT_EQ(hex(header, sizeof header), c.bytes) << "line " << c.line;
    EXPECT_EQ(fcgi::decodeRequestId(header), c.id) << "line " << c.line;
    EXPECT_EQ(fcgi::decodeContentLength(header), c.length) << "line " << c.line;
    EXPECT_EQ(fcgi::decodePaddingLength(header), c.padding) << "line " << c.line;
  }
}

TEST(Records, BeginEndAndUnknownTypeAreSixteenBytes) {
  // One buffer serves all the encoders in turn, so each must overwrite the whole record: the role
  // 3 and keep flag 1 written first have to be gone from the second result.
  uint8_t bytes[16];
  fcgi::encodeBeginRequest(bytes, 0x1234, fcgi::kRoleFilter, true);
  EXPECT_EQ(hex(bytes, 16), "01 01 12 34 00 08 00 00 00 03 01 00 00 00 00 00");
  EXPECT_EQ(fcgi::decodeRole(bytes + 8), fcgi::kRoleFilter);
  EXPECT_TRUE(fcgi::decodeKeepConnection(bytes + 8));
  fcgi::encodeBeginRequest(bytes, 1, fcgi::kRoleResponder, false);
  EXPECT_EQ(hex(bytes, 16), "01 01 00 01 00 08 00 00 00 01 00 00 00 00 00 00");
  EXPECT_FALSE(fcgi::decodeKeepConnection(bytes + 8));

  // The body holds the application status in four bytes, high byte first, then the protocol status
  // and three zeros.
  fcgi::encodeEndRequest(bytes, 0xBEEF, 0x01020304, fcgi::kUnknownRole);
  EXPECT_EQ(hex(bytes, 16), "01 03 BE EF 00 08 00 00 01 02 03 04 03 00 00 00");
  EXPECT_EQ(fcgi::decodeAppStatus(bytes + 8), 0x01020304u);

  // The request id is 0, and the unknown type 42 appears as 2A in the first body byte.
  fcgi::encodeUnknownType(bytes, 42);
  EXPECT_EQ(hex(bytes, 16), "01 0B 00 00 00 08 00 00 2A 00 00 00 00 00 00 00");
}

// Padding content alone is enough to align the record, because the header is itself 8 bytes: 12
// needs 4 to reach 16, and 65535 needs 1.
TEST(Records, PaddingReachesTheNextMultipleOfEight) {
  const struct {
    size_t length;
    uint8_t padding;
  } cases[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {12, 4}, {8184, 0}, {65535, 1}};
  for (const auto& c : cases) EXPECT_EQ(fcgi::paddingFor(c.length), c.padding) << c.length;
}

TEST(AppendRecord, FramesContentPaddedToAMultipleOfEightBehindWhatIsThere) {
  const struct {
    int line;
    size_t length;
    const char* header;
  } cases[] = {
      {__LINE__, 0, "01 06 01 02 00 00 00 00"},     {__LINE__, 1, "01 06 01 02 00 01 07 00"},
      {__LINE__, 7, "01 06 01 02 00 07 01 00"},     {__LINE__, 8, "01 06 01 02 00 08 00 00"},
      {__LINE__, 13, "01 06 01 02 00 0D 03 00"},    {__LINE__, 8184, "01 06 01 02 1F F8 00 00"},
      {__LINE__, 65535, "01 06 01 02 FF FF 01 00"},
  };
  for (const auto& c : cases) {
    std::string content(c.length, '\0');
    // Cycling letters make shifted or lost content visible, which a single repeated byte would
    // hide.
    for (size_t i = 0; i < c.length; ++i) content[i] = static_cast<char>('a' + i % 26);
    base::ByteBuffer out;
    ASSERT_TRUE(out.append("held", 4));
    ASSERT_TRUE(fcgi::appendRecord(out, fcgi::kStdout, 0x0102, content.data(), content.size())) << "line " << c.line;
    const std::string bytes(out.chars(), out.size());
    const size_t recordLength = bytes.size() - 4;
    EXPECT_EQ(bytes.substr(0, 4), "held") << "line " << c.line;
    EXPECT_EQ(hex(bytes.substr(4, fcgi::kHeaderLength)), c.header) << "line " << c.line;
    // Alignment counts from the record's own start, here offset 4, not from the buffer's. A length
    // of 13 gives 8 + 13 + 3 = 24.
    EXPECT_EQ(recordLength % 8, 0u) << "line " << c.line;
    EXPECT_EQ(recordLength - fcgi::kHeaderLength - c.length, fcgi::paddingFor(c.length)) << "line " << c.line;
    EXPECT_EQ(bytes.substr(4 + fcgi::kHeaderLength, c.length), content) << "line " << c.line;
    EXPECT_EQ(bytes.substr(4 + fcgi::kHeaderLength + c.length), std::string(fcgi::paddingFor(c.length), '\0'))
        << "line " << c.line;
  }
}

TEST(AppendRecord, RefusesContentBeyondWhatARecordHolds) {
  const std::string content(fcgi::kMaxContentLength + 1, 'x');
  base::ByteBuffer out;
  EXPECT_FALSE(fcgi::appendRecord(out, fcgi::kStdin, 1, content.data(), content.size()));
  // A refusal must leave the buffer as it was, without even a header, or the receiver would lose
  // the record boundaries.
  EXPECT_EQ(out.size(), 0u);
}

}  // namespace
