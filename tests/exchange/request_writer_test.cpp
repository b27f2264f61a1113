// Parameter and input records as they go on the wire, through the writer streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "exchange/request_writer.h"
#include "fcgx/stream.h"
#include "tests/exchange/record_bytes.h"

namespace {

using namespace testing_records;

// What each test connection received, and in how many writes; connection 99 refuses every write.
std::map<int, std::string> wire;
std::map<int, int> writes;
constexpr int kRefusing = 99;

bool collect(int connection, const unsigned char* bytes, int count) {
  if (connection == kRefusing) return false;
  wire[connection].append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  ++writes[connection];
  return true;
}

struct Stream {
  FCGX_Stream* stream;
  explicit Stream(int type, int connection = 1)
      : stream(fcgx::createWriterStream(connection, 0x2345, 8192, type, collect)) {
    wire.erase(connection);
    writes.erase(connection);
  }
  ~Stream() { FCGX_FreeStream(&stream); }
  void close() { FCGX_FClose(stream); }
};

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(Params, EmptyListSendsOnlyTheEmptyRecord) {
  char* noEntries[] = {nullptr};
  for (char** list : {static_cast<char**>(nullptr), noEntries}) {
    Stream s(fcgi::kParams);
    EXPECT_TRUE(exchange::writeVariables(s.stream, list));
    s.close();
    EXPECT_EQ(hex(wire[1]), "01 04 23 45 00 00 00 00");
  }
}

TEST(Params, PairsSplitAtTheFirstEqualsAndPaddedToEight) {
  char name[] = "NAME=", kvw[] = "K=V=W", none[] = "NOEQUALS";
  char* list[] = {name, none, kvw, nullptr};
  Stream s(fcgi::kParams);
  EXPECT_TRUE(exchange::writeVariables(s.stream, list));
  s.close();
  EXPECT_EQ(hex(wire[1]),
            "01 04 23 45 00 0C 04 00 "        // 12 content bytes, 4 padding
            "04 00 4E 41 4D 45 "              // NAME, empty value
            "01 03 4B 56 3D 57 "              // K, V=W
            "00 00 00 00 "                    // padding
            "01 04 23 45 00 00 00 00");       // the empty record
}

TEST(Params, LengthsOf127And128Bytes) {
  uint8_t out[8];
  ASSERT_EQ(exchange::encodePairLengths(out, 127, 128), 5u);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 5)), "7F 80 00 00 80");
  ASSERT_EQ(exchange::encodePairLengths(out, 200000, 0), 5u);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 5)), "80 03 0D 40 00");
}

TEST(Params, HundredBytesOfPairsMakeOneHundredTwentyBytes) {
  std::string text = "N=" + std::string(97, 'v');  // lengths 1 + 1, name 1, value 97: 100 bytes
  std::vector<char> entry(text.begin(), text.end());
  entry.push_back('\0');
  char* list[] = {entry.data(), nullptr};
  Stream s(fcgi::kParams);
  exchange::writeVariables(s.stream, list);
  s.close();
  auto records = parseRecords(wire[1]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].content.size(), 100u);
  EXPECT_EQ(records[0].padding, 4);
  EXPECT_EQ(wire[1].size(), 120u);
}

TEST(Params, PairsAreCutBetweenFullRecords) {
  std::string text = "BIG=" + std::string(20000, 'x');
  std::vector<char> entry(text.begin(), text.end());
  entry.push_back('\0');
  char* list[] = {entry.data(), entry.data(), nullptr};
  Stream s(fcgi::kParams);
  ASSERT_TRUE(exchange::writeVariables(s.stream, list));
  s.close();
  std::string content;
  auto records = parseRecords(wire[1]);
  for (size_t i = 0; i + 2 < records.size(); ++i) EXPECT_EQ(records[i].content.size(), 8184u);
  for (const auto& r : records) {
    EXPECT_EQ(r.type, fcgi::kParams);
    EXPECT_EQ((r.content.size() + r.padding) % 8, 0u);
    content += r.content;
  }
  EXPECT_TRUE(records.back().content.empty());
  std::string pair = std::string("\x03\x80\x00\x4E\x20", 5) + "BIG" + std::string(20000, 'x');
  EXPECT_EQ(content, pair + pair);
}

std::vector<size_t> contentSizes(const std::string& bytes) {
  std::vector<size_t> sizes;
  for (const auto& r : parseRecords(bytes)) sizes.push_back(r.content.size());
  return sizes;
}

std::string bodyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(Stdin, BodyOf20000BytesFromMemoryOrFile) {
  const std::string body = bodyBytes(20000);
  const std::vector<size_t> expected = {8184, 8184, 3632, 0};
  {
    Stream s(fcgi::kStdin);
    ASSERT_TRUE(exchange::writeRequestBody(s.stream, reinterpret_cast<const unsigned char*>(body.data()), 20000,
                                           nullptr, 20000));
    s.close();
    EXPECT_EQ(contentSizes(wire[1]), expected);
    EXPECT_EQ(parseRecords(wire[1])[2].padding, 0);
  }
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(body.data(), 1, body.size(), file);
  std::rewind(file);
  Stream s(fcgi::kStdin);
  ASSERT_TRUE(exchange::writeRequestBody(s.stream, nullptr, 0, file, 20000));
  s.close();
  std::fclose(file);
  EXPECT_EQ(contentSizes(wire[1]), expected);
  std::string content;
  for (const auto& r : parseRecords(wire[1])) content += r.content;
  EXPECT_EQ(content, body);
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
    ASSERT_TRUE(exchange::writeRequestBody(s.stream, reinterpret_cast<const unsigned char*>(body.data()), 10, file,
                                           c.contentLength));
    s.close();
    std::string content;
    for (const auto& r : parseRecords(wire[1])) content += r.content;
    EXPECT_EQ(content, body.substr(0, c.expected)) << c.contentLength;
  }
  std::fclose(file);
}

TEST(Writers, AFailedWriteFailsEveryLaterPut) {
  std::string text = "A=" + std::string(9000, 'a');
  std::vector<char> entry(text.begin(), text.end());
  entry.push_back('\0');
  char* list[] = {entry.data(), nullptr};
  Stream s(fcgi::kParams, kRefusing);
  EXPECT_FALSE(exchange::writeVariables(s.stream, list));
  char small[] = "B=b";
  char* again[] = {small, nullptr};
  EXPECT_FALSE(exchange::writeVariables(s.stream, again) && FCGX_FClose(s.stream) == 0);
  const std::string body = bodyBytes(9000);
  Stream t(fcgi::kStdin, kRefusing);
  EXPECT_FALSE(exchange::writeRequestBody(t.stream, reinterpret_cast<const unsigned char*>(body.data()), 9000,
                                          nullptr, 9000));
}

// Held records are the same bytes as records sent one by one, in fewer writes; a flush sends
// what is held even when the buffer was exactly full.
TEST(Writers, HeldRecordsAreTheSameBytesInFewerWrites) {
  constexpr int kHeld = 8 * 8192 + 16;
  for (size_t size : {size_t{100}, size_t{8184}, size_t{20000}, size_t{8 * 8184}, size_t{300000}}) {
    const std::string body = bodyBytes(size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    Stream plain(fcgi::kStdin, 1), held(fcgi::kStdin, 2);
    ASSERT_TRUE(fcgx::holdFullRecords(held.stream, kHeld));
    ASSERT_TRUE(exchange::writeRequestBody(plain.stream, bytes, static_cast<uint32_t>(size), nullptr, static_cast<uint32_t>(size)));
    ASSERT_TRUE(exchange::writeRequestBody(held.stream, bytes, static_cast<uint32_t>(size), nullptr, static_cast<uint32_t>(size)));
    plain.close();
    held.close();
    EXPECT_EQ(wire[2], wire[1]) << size;
    EXPECT_LE(writes[2], static_cast<int>(wire[1].size() / kHeld) + 1) << size;
  }
  Stream s(fcgi::kStdin, 3);
  ASSERT_TRUE(fcgx::holdFullRecords(s.stream, kHeld));
  const std::string full = bodyBytes(8184);
  ASSERT_EQ(FCGX_PutStr(full.data(), 8184, s.stream), 8184);
  EXPECT_EQ(FCGX_FFlush(s.stream), 0);
  EXPECT_EQ(contentSizes(wire[3]), std::vector<size_t>{8184});
}

TEST(RequestId, LowSixteenBitsOfTheHostRecordNeverZero) {
  EXPECT_EQ(exchange::requestIdFor(reinterpret_cast<void*>(0x12345)), 0x2345);
  EXPECT_EQ(exchange::requestIdFor(reinterpret_cast<void*>(0x30000)), 1);
  EXPECT_EQ(exchange::requestIdFor(reinterpret_cast<void*>(0xFFFF)), 0xFFFF);
}

}  // namespace
