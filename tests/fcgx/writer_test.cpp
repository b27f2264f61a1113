// The application's writer streams: FCGX_Stream over the wire's record writer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fcgx/stream.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using namespace testing_records;

// What each test connection received, and in how many writes; a refusing connection fails writes.
std::map<int, std::string> wire;
std::map<int, int> writes;
std::map<int, bool> refusing;

// A refused write leaves no trace in wire or writes.
bool collect(int connection, const void* bytes, size_t count) {
  if (refusing[connection]) return false;
  wire[connection].append(static_cast<const char*>(bytes), count);
  ++writes[connection];
  return true;
}

struct Stream {
  FCGX_Stream* stream;
  // Tests share connection numbers, so each new stream wipes what an earlier one left. A test that
  // wants refused writes must therefore set refusing after building its Stream. The request id
  // 0x0102 shows up as the bytes 01 02 in each record header.
  explicit Stream(int bufflen, int connection = 1, int type = FCGI_STDOUT)
      : stream(fcgx::createWriterStream(connection, 0x0102, bufflen, type, collect)) {
    wire.erase(connection);
    writes.erase(connection);
    refusing.erase(connection);
  }
  ~Stream() { FCGX_FreeStream(&stream); }
};

TEST(WriterStream, FullBuffersFlushAndCloseAsExactRecords) {
  Stream s(16);  // eight content bytes a record
  EXPECT_TRUE(fcgx::writerUnused(s.stream));
  // Eight of the ten bytes fill a record, which leaves at once; "ij" waits in the buffer for the
  // flush.
  ASSERT_EQ(FCGX_PutStr("abcdefghij", 10, s.stream), 10);
  EXPECT_FALSE(fcgx::writerUnused(s.stream));
  EXPECT_EQ(hex(wire[1]), "01 06 01 02 00 08 00 00 61 62 63 64 65 66 67 68");
  ASSERT_EQ(FCGX_FFlush(s.stream), 0);
  // Two content bytes need six of padding to reach a multiple of eight, hence the 06 in the
  // header.
  EXPECT_EQ(hex(wire[1].substr(16)), "01 06 01 02 00 02 06 00 69 6A 00 00 00 00 00 00");
  ASSERT_EQ(FCGX_PutChar('k', s.stream), 'k');
  ASSERT_EQ(FCGX_FClose(s.stream), 0);
  // The last content and the end record leave in one write.
  EXPECT_EQ(hex(wire[1].substr(32)),
            "01 06 01 02 00 01 07 00 6B 00 00 00 00 00 00 00 "
            "01 06 01 02 00 00 00 00");
  // One write each for the full record, the flush and the close.
  EXPECT_EQ(writes[1], 3);
  EXPECT_EQ(FCGX_PutChar('l', s.stream), EOF);
}

TEST(WriterStream, BufferLengthsAreKeptWithinBoundsAndRoundedDown) {
  struct Case {
    int line;
    int bufflen;
    size_t content;   // of a full record
  } cases[] = {{__LINE__, 0, 8}, {__LINE__, 23, 8}, {__LINE__, 8195, 8184}, {__LINE__, 1 << 20, 65528}};
  for (const Case& c : cases) {
    Stream s(c.bufflen);
    // One byte more than a full record gives the sizes content, 1 and 0, the last being the end
    // record. The 8-byte header explains the content sizes: a length of 23 is rounded down to 16
    // and leaves 8, and 8195 becomes 8192 and leaves 8184.
    const std::string body = bodyBytes(c.content + 1);
    ASSERT_EQ(FCGX_PutStr(body.data(), static_cast<int>(body.size()), s.stream), static_cast<int>(body.size()));
    ASSERT_EQ(FCGX_FClose(s.stream), 0);
    EXPECT_EQ(contentSizes(wire[1]), (std::vector<size_t>{c.content, 1, 0})) << "line " << c.line;
  }
}

// A flush sends held records even when the buffer was exactly full.
TEST(WriterStream, FlushSendsAHeldFullRecord) {
  Stream s(8192, 3);
  ASSERT_TRUE(fcgx::holdFullRecords(s.stream, 8 * 8192 + 16));
  const std::string full = bodyBytes(8184);
  // With the 8-byte header, 8184 content bytes fill the 8192-byte buffer exactly, so there is no
  // partly filled record for the flush to find.
  ASSERT_EQ(FCGX_PutStr(full.data(), 8184, s.stream), 8184);
  EXPECT_EQ(FCGX_FFlush(s.stream), 0);
  EXPECT_EQ(contentSizes(wire[3]), std::vector<size_t>{8184});
}

// An answer's output as the library writes it: full records held four at a time, then, at the
// end, the held ones and the rest collected for one write. The same bytes as one record a write,
// in a few writes.
TEST(WriterStream, HeldFullRecordsJoinTheFinalCollectionInOrder) {
  const std::string body = bodyBytes(6 * 65528 + 100);
  Stream plain(65536, 1), held(65536, 2);
  ASSERT_TRUE(fcgx::holdFullRecords(held.stream, 4 * 65536 + 16));
  base::ByteBuffer tail;
  for (Stream* s : {&plain, &held}) {
    ASSERT_EQ(FCGX_PutStr(body.data(), static_cast<int>(body.size()), s->stream), static_cast<int>(body.size()));
  }
  EXPECT_EQ(writes[2], 1);  // four full records; the fifth and sixth are held
  fcgx::collectRecordsInto(held.stream, &tail);
  ASSERT_EQ(FCGX_FClose(plain.stream), 0);
  ASSERT_EQ(FCGX_FClose(held.stream), 0);
  EXPECT_EQ(writes[2], 1);
  EXPECT_TRUE(wire[2] + std::string(tail.chars(), tail.size()) == wire[1]);
  EXPECT_EQ(contentSizes(wire[1]), (std::vector<size_t>{65528, 65528, 65528, 65528, 65528, 65528, 100, 0}));
}

TEST(WriterStream, CollectedRecordsLeaveNothingOnTheConnection) {
  Stream plain(64, 1), collected(64, 2);
  base::ByteBuffer bytes;
  fcgx::collectRecordsInto(collected.stream, &bytes);
  const std::string body = bodyBytes(300);
  // Both streams are closed before the comparison, so that the end record is part of each side.
  for (Stream* s : {&plain, &collected}) {
    ASSERT_EQ(FCGX_PutStr(body.data(), 300, s->stream), 300);
    ASSERT_EQ(FCGX_FClose(s->stream), 0);
  }
  EXPECT_EQ(std::string(bytes.chars(), bytes.size()), wire[1]);
  EXPECT_EQ(writes[2], 0);
}

TEST(WriterStream, AFailedWriteFailsThePutsUntilTheErrorIsCleared) {
  Stream s(16);
  refusing[1] = true;
  // The first eight bytes make a full record that must be written during this call, so the refusal
  // shows here and not only at a flush.
  EXPECT_EQ(FCGX_PutStr("0123456789", 10, s.stream), -1);
  EXPECT_EQ(FCGX_GetError(s.stream), -1);
  EXPECT_EQ(FCGX_PutChar('x', s.stream), EOF);
  EXPECT_EQ(FCGX_FFlush(s.stream), -1);
  refusing[1] = false;
  FCGX_ClearError(s.stream);
  EXPECT_EQ(FCGX_GetError(s.stream), 0);
  ASSERT_EQ(FCGX_PutStr("ab", 2, s.stream), 2);
  ASSERT_EQ(FCGX_FClose(s.stream), 0);
  // The ten bytes of the failed put are gone for good; only "ab" and the end record arrive.
  EXPECT_EQ(contentSizes(wire[1]), (std::vector<size_t>{2, 0}));
}

}  // namespace
