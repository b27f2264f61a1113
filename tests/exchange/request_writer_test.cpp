// Parameter and input records as they go on the wire, through the record writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "exchange/request_writer.h"
#include "fcgi/record_writer.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using namespace testing_records;

// What each test connection received; connection 99 refuses every write.
std::map<int, std::string> wire;
constexpr int kRefusing = 99;

// Returning false is how the refusal reaches the record writer. Bytes are appended, so a stream
// sent in several calls ends up as one string for the connection.
bool collect(int connection, const void* bytes, size_t count) {
  if (connection == kRefusing) return false;
  wire[connection].append(static_cast<const char*>(bytes), count);
  return true;
}

// A writer of the exchange's records: 8184 content bytes at most, unless given more room.
struct Stream {
  fcgi::RecordWriter writer;
  // Erasing the connection's bytes first lets a test open a second stream on connection 1 and see
  // nothing of the earlier one. The request id 0x2345 has two different bytes, so the "23 45" in
  // the expected bytes also checks that the high byte goes first.
  explicit Stream(uint8_t type, int connection = 1, size_t room = 8184) {
    wire.erase(connection);
    EXPECT_TRUE(writer.open(type, 0x2345, room, collect, connection));
  }
  // The tests look at the wire after this call, when the last, part-filled record and the empty
  // record that ends the stream must both have been sent.
  void close() { writer.close(); }
};

TEST(Params, EmptyListSendsOnlyTheEmptyRecord) {
  char* noEntries[] = {nullptr};
  // A null list and a list holding just its terminator must give the same eight bytes.
  for (char** list : {static_cast<char**>(nullptr), noEntries}) {
    Stream s(fcgi::kParams);
    EXPECT_TRUE(exchange::writeVariables(s.writer, list));
    s.close();
    // Version 1, type 4, id 0x2345, content length 0, padding 0 and a reserved byte: a header with
    // nothing after it.
    EXPECT_EQ(hex(wire[1]), "01 04 23 45 00 00 00 00");
  }
}

TEST(Params, PairsSplitAtTheFirstEqualsAndPaddedToEight) {
  // "NAME=" is a pair with an empty value, "K=V=W" keeps its second equals sign in the value, and
  // "NOEQUALS" is left out without failing the call.
  char name[] = "NAME=", kvw[] = "K=V=W", none[] = "NOEQUALS";
  char* list[] = {name, none, kvw, nullptr};
  Stream s(fcgi::kParams);
  EXPECT_TRUE(exchange::writeVariables(s.writer, list));
  s.close();
  // Each pair is two length bytes, then name and value: 2 + 4 + 0 and 2 + 1 + 3 make 12 bytes, and
  // 4 of padding bring that to 16.
  EXPECT_EQ(hex(wire[1]),
            "01 04 23 45 00 0C 04 00 "        // 12 content bytes, 4 padding
            "04 00 4E 41 4D 45 "              // NAME, empty value
            "01 03 4B 56 3D 57 "              // K, V=W
            "00 00 00 00 "                    // padding
            "01 04 23 45 00 00 00 00");       // the empty record
}

TEST(Params, HundredBytesOfPairsMakeOneHundredTwentyBytes) {
  std::string text = "N=" + std::string(97, 'v');  // lengths 1 + 1, name 1, value 97: 100 bytes
  std::vector<char> entry(text.begin(), text.end());
  entry.push_back('\0');
  char* list[] = {entry.data(), nullptr};
  Stream s(fcgi::kParams);
  exchange::writeVariables(s.writer, list);
  s.close();
  auto records = parseRecords(wire[1]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].content.size(), 100u);
  EXPECT_EQ(records[0].padding, 4);
  // 8 of header, 100 of content and 4 of padding are 112 bytes; the empty record adds the last 8.
  EXPECT_EQ(wire[1].size(), 120u);
}

// Some applications take each parameter record apart on its own: a pair never spans two records
// when it fits in one, and one larger than the usual room gets a record of its own.
TEST(Params, PairsThatFitARecordAreNeverSplit) {
  struct Case {
    const char* name;
    // A value over 127 bytes needs a four-byte length, so 5000 bytes make a pair of 1 + 4 + 1 +
    // 5000 = 5006, while 100 bytes make 1 + 1 + 1 + 100 = 103.
    std::vector<size_t> valueSizes;
    // The room expected from paramsRecordRoom: 12006 is rounded up to the multiple of eight 12008,
    // and 70006 is held at 65528.
    size_t room;
    std::vector<size_t> contentSizes;
  } cases[] = {
      {"two that fill more than a record", {5000, 5000}, 8184, {5006, 5006, 0}},
      {"small ones fill a record", {2000, 2000, 2000, 2000, 2000}, 8184, {4 * 2006, 2006, 0}},
      {"a 12 KB value", {100, 12000, 100}, 12008, {103, 12006, 103, 0}},
      {"larger than any record", {70000}, 65528, {65528, 70006 - 65528, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<char>> texts;
    for (size_t size : c.valueSizes) {
      std::string text = "N=" + std::string(size, 'v');
      texts.emplace_back(text.begin(), text.end());
      texts.back().push_back('\0');
    }
    // The list holds bare pointers into the strings of texts, so texts is filled first and stays
    // untouched until the write is done.
    std::vector<char*> list;
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
    size_t room = exchange::paramsRecordRoom(list.data(), 8184);
    EXPECT_EQ(room, c.room);
    Stream s(fcgi::kParams, 1, room);
    ASSERT_TRUE(exchange::writeVariables(s.writer, list.data()));
    s.close();
    EXPECT_EQ(contentSizes(wire[1]), c.contentSizes);
  }
}

TEST(Stdin, BodyOf20000BytesFromMemoryOrFile) {
  const std::string body = bodyBytes(20000);
  // 8184 + 8184 + 3632 = 20000. The last part is 454 times eight, which is why its padding is 0
  // below.
  const std::vector<size_t> expected = {8184, 8184, 3632, 0};
  {
    Stream s(fcgi::kStdin);
    ASSERT_TRUE(exchange::writeRequestBody(s.writer, reinterpret_cast<const unsigned char*>(body.data()), 20000,
                                           nullptr, 20000));
    s.close();
    EXPECT_EQ(contentSizes(wire[1]), expected);
    EXPECT_EQ(parseRecords(wire[1])[2].padding, 0);
  }
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(body.data(), 1, body.size(), file);
  // The stream was just written, so it has to be repositioned before it can be read, and the
  // reading has to start at the first byte.
  std::rewind(file);
  Stream s(fcgi::kStdin);
  ASSERT_TRUE(exchange::writeRequestBody(s.writer, nullptr, 0, file, 20000));
  s.close();
  std::fclose(file);
  EXPECT_EQ(contentSizes(wire[1]), expected);
  std::string content;
  for (const auto& r : parseRecords(wire[1])) content += r.content;
  EXPECT_EQ(content, body);
}

// A body in a file is read straight into the records' room: with the largest room, full records of
// 65528 bytes, the rest in one padded record, and every byte in order, also when memory bytes
// come first and leave the room part-filled.
TEST(Stdin, FileBodyInLargestRecordsArrivesIntact) {
  constexpr size_t kRoom = fcgi::RecordWriter::kLargestRoom;
  struct Case {
    int line;
    uint32_t inMemory;
    uint32_t length;
    // The last row puts 100 bytes from memory and 65428 from the file into its first record;
    // 131100 - 2 * 65528 leaves 44.
    std::vector<size_t> contentSizes;
  } cases[] = {
      {__LINE__, 0, 65528, {65528, 0}},
      {__LINE__, 0, 65529, {65528, 1, 0}},
      {__LINE__, 0, 300000, {65528, 65528, 65528, 65528, 37888, 0}},
      {__LINE__, 100, 131100, {65528, 65528, 44, 0}},
  };
  for (const Case& c : cases) {
    const std::string body = bodyBytes(c.length);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The file holds just the part after the memory bytes, so a body built from the wrong offset
    // of either source would not compare equal.
    std::fwrite(body.data() + c.inMemory, 1, body.size() - c.inMemory, file);
    std::rewind(file);
    Stream s(fcgi::kStdin, 1, kRoom);
    ASSERT_TRUE(exchange::writeRequestBody(s.writer, reinterpret_cast<const unsigned char*>(body.data()), c.inMemory,
                                           file, c.length))
        << c.line;
    s.close();
    std::fclose(file);
    EXPECT_EQ(contentSizes(wire[1]), c.contentSizes) << c.line;
    std::string content;
    for (const auto& r : parseRecords(wire[1])) content += r.content;
    // Comparing inside EXPECT_TRUE keeps bodies of up to 300000 bytes out of a failure message.
    EXPECT_TRUE(content == body) << c.line;
  }
}

TEST(Stdin, MemoryThenFileStopsAtTheAnnouncedLengthOrTheFileEnd) {
  const std::string body = bodyBytes(100);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(body.data() + 10, 1, 90, file);
  struct Case {
    uint32_t contentLength;
    size_t expected;
  } cases[] = {{60, 60}, {100, 100}, {5000, 100}};
  for (const Case& c : cases) {
    std::rewind(file);
    Stream s(fcgi::kStdin);
    ASSERT_TRUE(exchange::writeRequestBody(s.writer, reinterpret_cast<const unsigned char*>(body.data()), 10, file,
                                           c.contentLength));
    s.close();
    std::string content;
    for (const auto& r : parseRecords(wire[1])) content += r.content;
    EXPECT_EQ(content, body.substr(0, c.expected)) << c.contentLength;
  }
  std::fclose(file);
}

TEST(Writers, AFailedWriteFailsEveryLaterPut) {
  // The pair takes 9006 bytes, more than the room of 8184, so a record has to go out during
  // writeVariables and the refusal shows there.
  std::string text = "A=" + std::string(9000, 'a');
  std::vector<char> entry(text.begin(), text.end());
  entry.push_back('\0');
  char* list[] = {entry.data(), nullptr};
  Stream s(fcgi::kParams, kRefusing);
  EXPECT_FALSE(exchange::writeVariables(s.writer, list));
  char small[] = "B=b";
  char* again[] = {small, nullptr};
  // The small pair fits in the room, so the failure may be reported by the put or by the close;
  // close() runs here just when the put returned true.
  EXPECT_FALSE(exchange::writeVariables(s.writer, again) && s.writer.close());
  const std::string body = bodyBytes(9000);
  Stream t(fcgi::kStdin, kRefusing);
  EXPECT_FALSE(exchange::writeRequestBody(t.writer, reinterpret_cast<const unsigned char*>(body.data()), 9000,
                                          nullptr, 9000));
}

}  // namespace
