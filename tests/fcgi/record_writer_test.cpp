// The record writer's framing: record sizes at rooms and byte counts that force splitting, held
// and collected records, and failure.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fcgi/record_writer.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using namespace testing_records;

// What each test connection received, and in how many writes; connection 99 refuses every write.
std::map<int, std::string> wire;
std::map<int, int> writes;
constexpr int kRefusing = 99;

bool collect(int connection, const void* bytes, size_t count) {
  if (connection == kRefusing) return false;
  wire[connection].append(static_cast<const char*>(bytes), count);
  ++writes[connection];
  return true;
}

struct Writer {
  fcgi::RecordWriter writer;
  int connection;
  explicit Writer(uint8_t type, int connection = 1, size_t room = 8184) : connection(connection) {
    wire.erase(connection);
    writes.erase(connection);
    EXPECT_TRUE(writer.open(type, 0x2345, room, collect, connection));
  }
  bool put(const std::string& bytes) { return writer.put(bytes.data(), bytes.size()); }
  const std::string& received() const { return wire[connection]; }
};

TEST(RecordWriter, RecordSizesAtRoomsThatForceSplitting) {
  struct Case {
    int line;
    size_t room;
    std::vector<size_t> puts;
    std::vector<size_t> sizes;   // content of each record, the empty end record last
    int writes;
  } cases[] = {
      {__LINE__, 8184, {}, {0}, 1},
      {__LINE__, 8184, {1}, {1, 0}, 1},                 // the end record leaves with the last record
      {__LINE__, 8184, {8184}, {8184, 0}, 1},           // a full room waits for the next byte or the close
      {__LINE__, 8184, {8185}, {8184, 1, 0}, 2},
      {__LINE__, 8184, {3000, 3000, 3000}, {8184, 816, 0}, 2},
      {__LINE__, 8, {17}, {8, 8, 1, 0}, 3},             // the smallest room
      {__LINE__, 3, {9}, {8, 1, 0}, 2},                 // rounded up to the smallest room
      {__LINE__, 8191, {8185}, {8184, 1, 0}, 2},        // rounded down to a multiple of 8
      {__LINE__, 70000, {65529}, {65528, 1, 0}, 2},     // kept within a record's content
  };
  for (const Case& c : cases) {
    Writer w(fcgi::kStdin, 1, c.room);
    for (size_t n : c.puts) ASSERT_TRUE(w.put(bodyBytes(n)));
    ASSERT_TRUE(w.writer.close());
    EXPECT_EQ(contentSizes(w.received()), c.sizes) << "line " << c.line;
    EXPECT_EQ(writes[1], c.writes) << "line " << c.line;
    std::string content;
    for (const Record& r : parseRecords(w.received())) {
      EXPECT_EQ(r.type, fcgi::kStdin);
      EXPECT_EQ(r.id, 0x2345);
      EXPECT_EQ((r.content.size() + r.padding) % 8, 0u) << "line " << c.line;
      content += r.content;
    }
    size_t total = 0;
    for (size_t n : c.puts) total += n;
    EXPECT_EQ(content.size(), total) << "line " << c.line;
  }
}

TEST(RecordWriter, ContentIsPaddedToEightAndTheEndRecordFollows) {
  Writer w(fcgi::kStdout);
  ASSERT_TRUE(w.put("abc") && w.writer.frame());
  ASSERT_TRUE(w.writer.putPair("N", 1, "", 0) && w.writer.close());
  EXPECT_EQ(hex(w.received()),
            "01 06 23 45 00 03 05 00 61 62 63 00 00 00 00 00 "   // three bytes and five of padding
            "01 06 23 45 00 03 05 00 01 00 4E 00 00 00 00 00 "   // the pair N with an empty value
            "01 06 23 45 00 00 00 00");                          // the empty record
  EXPECT_EQ(writes[1], 2);
}

TEST(RecordWriter, PairsAreCutBetweenFullRecords) {
  Writer w(fcgi::kParams);
  const std::string value(20000, 'x');
  ASSERT_TRUE(w.writer.putPair("BIG", 3, value.data(), 20000));
  ASSERT_TRUE(w.writer.putPair("BIG", 3, value.data(), 20000));
  ASSERT_TRUE(w.writer.close());
  std::string content;
  auto records = parseRecords(w.received());
  for (size_t i = 0; i + 2 < records.size(); ++i) EXPECT_EQ(records[i].content.size(), 8184u);
  for (const auto& r : records) {
    EXPECT_EQ(r.type, fcgi::kParams);
    EXPECT_EQ((r.content.size() + r.padding) % 8, 0u);
    content += r.content;
  }
  EXPECT_TRUE(records.back().content.empty());
  std::string onePair = std::string("\x03\x80\x00\x4E\x20", 5) + "BIG" + value;
  EXPECT_EQ(content, onePair + onePair);
}

// Held records are the same bytes as records sent one by one, in fewer writes.
TEST(RecordWriter, HeldRecordsAreTheSameBytesInFewerWrites) {
  constexpr size_t kHeld = 8 * 8192 + 16;
  for (size_t size : {size_t{100}, size_t{8184}, size_t{20000}, size_t{8 * 8184}, size_t{300000}}) {
    const std::string body = bodyBytes(size);
    Writer plain(fcgi::kStdin, 1), held(fcgi::kStdin, 2);
    ASSERT_TRUE(held.writer.holdFullRecords(kHeld));
    ASSERT_TRUE(plain.put(body) && plain.writer.close());
    ASSERT_TRUE(held.put(body) && held.writer.close());
    EXPECT_EQ(held.received(), plain.received()) << size;
    EXPECT_LE(writes[2], static_cast<int>(plain.received().size() / kHeld) + 1) << size;
  }
}

TEST(RecordWriter, AFullRecordStaysHeldUntilSentOrClosed) {
  Writer w(fcgi::kStdin, 3);
  ASSERT_TRUE(w.writer.holdFullRecords(8 * 8192 + 16));
  EXPECT_FALSE(w.writer.holdFullRecords(100));  // once only
  ASSERT_TRUE(w.put(bodyBytes(8184)));
  ASSERT_TRUE(w.writer.frame());
  EXPECT_EQ(writes[3], 0);
  ASSERT_TRUE(w.writer.sendHeld());
  EXPECT_EQ(contentSizes(w.received()), std::vector<size_t>{8184});
  ASSERT_TRUE(w.put("abc") && w.writer.frame());   // not full: goes out at once
  EXPECT_EQ(contentSizes(w.received()), (std::vector<size_t>{8184, 3}));
}

TEST(RecordWriter, CollectedRecordsAreTheBytesOfWrittenOnes) {
  const std::string body = bodyBytes(20000);
  Writer plain(fcgi::kStdin, 1), collected(fcgi::kStdin, 2);
  base::ByteBuffer bytes;
  collected.writer.collectInto(&bytes);
  ASSERT_TRUE(plain.put(body) && plain.writer.close());
  ASSERT_TRUE(collected.put(body) && collected.writer.close());
  EXPECT_EQ(std::string(bytes.chars(), bytes.size()), plain.received());
  EXPECT_EQ(writes[2], 0);
}

TEST(RecordWriter, CloseWithoutTheEndRecord) {
  Writer used(fcgi::kStderr, 1), unused(fcgi::kStderr, 2);
  ASSERT_TRUE(used.put("e") && used.writer.close(false));
  EXPECT_EQ(contentSizes(used.received()), std::vector<size_t>{1});
  EXPECT_TRUE(used.writer.anythingFramed());
  ASSERT_TRUE(unused.writer.close(false));
  EXPECT_EQ(unused.received(), "");
  EXPECT_FALSE(unused.writer.anythingFramed());
}

TEST(RecordWriter, AFailedWriteFailsEveryLaterPutUntilCleared) {
  Writer w(fcgi::kStdin, kRefusing);
  EXPECT_FALSE(w.put(bodyBytes(9000)));
  EXPECT_TRUE(w.writer.failed());
  EXPECT_FALSE(w.put("b"));
  EXPECT_FALSE(w.writer.close());
  EXPECT_EQ(w.writer.cursor(), w.writer.contentStart());   // what was in the room is dropped
  w.writer.clearFailure();
  EXPECT_TRUE(w.put("b"));
}

}  // namespace
