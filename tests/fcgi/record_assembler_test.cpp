// The record assembler over streams cut at every byte, through feed and through windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fcgi/record_assembler.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using namespace testing_records;
using fcgi::RecordAssembler;

// Drives the record assembler with streams built by the test helpers and compares what it hands
// out with what parseRecords finds in the same bytes. Bytes go in by one of two paths: feed, which
// returns how many it took, or window, a copy into that window and advance. On both, ready
// announces a record, record shows it and next releases it. The later tests pin down single rules:
// byte counts, copying, foreign headers and reset.
struct Seen {
  int type;
  int id;
  std::string content;
  // Whole vectors are compared through this, so a missing, extra or reordered record fails a test.
  // Padding is not kept and so not compared.
  bool operator==(const Seen& other) const {
    return type == other.type && id == other.id && content == other.content;
  }
};

std::vector<Seen> expectedOf(const std::string& stream) {
  std::vector<Seen> seen;
  for (const Record& r : parseRecords(stream)) seen.push_back({r.type, r.id, r.content});
  return seen;
}

// The content is copied into a string before next() gives the record up, since the view only
// points at bytes stored elsewhere.
Seen take(RecordAssembler& assembler) {
  fcgi::RecordView r = assembler.record();
  Seen seen{r.type, r.requestId, std::string(reinterpret_cast<const char*>(r.content), r.contentLength)};
  assembler.next();
  return seen;
}

// Feeds the stream in the given pieces; the bytes of each piece stay alive until it is used up.
std::vector<Seen> feedInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
  auto assembler = std::make_unique<RecordAssembler>();
  std::vector<Seen> seen;
  size_t from = 0;
  // Runs once more than there are cuts, for the piece from the last cut to the stream's end. A cut
  // at 0 or at the very end makes an empty piece, which the inner loop skips.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string piece = stream.substr(from, to - from);
    size_t at = 0;
    while (at < piece.size()) {
      at += assembler->feed(reinterpret_cast<const uint8_t*>(piece.data()) + at, piece.size() - at);
      // feed stops at the end of a record and takes nothing while one is ready, so without this
      // take the loop would never get further.
      if (assembler->ready()) seen.push_back(take(*assembler));
    }
    from = to;
  }
  EXPECT_FALSE(assembler->midRecord());
  return seen;
}

// Reads the stream through the windows, at most `most` bytes a read (0: whole windows).
std::vector<Seen> readThroughWindows(const std::string& stream, size_t most, RecordAssembler& assembler) {
  std::vector<Seen> seen;
  size_t at = 0;
  while (at < stream.size()) {
    RecordAssembler::Window w = assembler.window();
    size_t n = std::min(w.size, stream.size() - at);
    if (most > 0) n = std::min(n, most);
    std::memcpy(w.data, stream.data() + at, n);
    at += n;
    // advance gets the number of bytes really copied, which can be less than the window's size.
    // One call may complete several records, hence the loop after it.
    assembler.advance(n);
    while (assembler.ready()) seen.push_back(take(assembler));
  }
  return seen;
}

// Seven records, 1552 bytes in all, with both pair length forms, empty records and the largest
// padding. The body record takes 8 + 1000 + 255 bytes, so the record of "x" starts at offset 1527,
// which is no multiple of 8.
std::string sampleStream() {
  return beginRequestRecord(1, fcgi::kRoleResponder, true) +
         paddedRecord(fcgi::kParams, 1, pair("SCRIPT_NAME", "/a") + pair("QUERY_STRING", std::string(200, 'q'))) +
         paddedRecord(fcgi::kParams, 1, "") + record(fcgi::kStdin, bodyBytes(1000), 255, 1) +
         record(fcgi::kStdin, "x", 0, 1) + paddedRecord(fcgi::kStdin, 1, "") + paddedRecord(fcgi::kGetValues, 0, "");
}

TEST(RecordAssembler, StreamCutAtEveryByteGivesTheSameRecords) {
  const std::string stream = sampleStream();
  const std::vector<Seen> expected = expectedOf(stream);
  ASSERT_EQ(expected.size(), 7u);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(feedInPieces(stream, {cut}), expected) << "cut at " << cut;
  }
  // 7, 8 and 9 fall just short of, on and just past the header's length. 4096 exceeds the stream,
  // so there are no cuts and it goes in as one piece.
  for (size_t step : {1, 3, 7, 8, 9, 4096}) {
    std::vector<size_t> cuts;
    for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
    EXPECT_EQ(feedInPieces(stream, cuts), expected) << "pieces of " << step;
  }
}

TEST(RecordAssembler, WindowsInReadsOfAnySizeGiveTheSameRecords) {
  const std::string stream = sampleStream();
  for (size_t most : {0, 1, 3, 7, 8, 9, 4096}) {
    auto assembler = std::make_unique<RecordAssembler>();
    EXPECT_EQ(readThroughWindows(stream, most, *assembler), expectedOf(stream)) << "reads of " << most;
    EXPECT_FALSE(assembler->midRecord());
  }
}

TEST(RecordAssembler, RecordsWholeInTheFedBytesAreNotCopied) {
  const std::string stream = paddedRecord(fcgi::kStdout, 1, "abc") + paddedRecord(fcgi::kStdout, 1, "defgh");
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  auto assembler = std::make_unique<RecordAssembler>();
  // The first record lies whole in the bytes, the second is cut by their end.
  const size_t cut = stream.size() - 3;
  // Each record is 8 bytes of header plus content and padding, 16 in all. The cut at 29 removes
  // just the second record's three padding bytes.
  ASSERT_EQ(assembler->feed(bytes, cut), 16u);
  ASSERT_TRUE(assembler->ready());
  EXPECT_EQ(assembler->record().content, bytes + 8);
  EXPECT_EQ(assembler->feed(bytes + 16, cut - 16), 0u);  // nothing while a record is ready
  assembler->next();
  EXPECT_EQ(assembler->feed(bytes + 16, cut - 16), cut - 16);
  // All five content bytes have arrived, yet the record is not finished until its padding has too.
  EXPECT_TRUE(assembler->midRecord());
  EXPECT_EQ(assembler->feed(bytes + cut, 3), 3u);
  ASSERT_TRUE(assembler->ready());
  const uint8_t* content = assembler->record().content;
  // Its bytes came in two calls, so the content must now lie outside the fed stream.
  EXPECT_TRUE(content < bytes || content >= bytes + stream.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content), 5), "defgh");
}

TEST(RecordAssembler, FeedTakesNothingBeyondTheRecordItCompletes) {
  const std::string stream = paddedRecord(fcgi::kStdout, 1, "abc") + "garbage";
  auto assembler = std::make_unique<RecordAssembler>();
  std::string head = stream.substr(0, 5);
  EXPECT_EQ(assembler->feed(reinterpret_cast<const uint8_t*>(head.data()), head.size()), 5u);
  std::string rest = stream.substr(5);
  // The first call ended inside the header. This one takes the 3 header, 3 content and 5 padding
  // bytes still due and leaves the 7 of "garbage" to the caller.
  EXPECT_EQ(assembler->feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()), 11u);
  EXPECT_TRUE(assembler->ready());
}

// Under the Whole rule a window takes the next header with a record; an empty record is whole at
// once; under WholeLast nothing is read past the record.
TEST(RecordAssembler, EachRecordCostsOneReadWhenTheBytesAreThere) {
  // The framing rule is chosen from the raw header, whose second byte is the record type.
  auto lastIsEnd = [](const uint8_t* header) {
    return header[1] == fcgi::kEndRequest ? fcgi::Framing::WholeLast : fcgi::Framing::Whole;
  };
  const std::string stream = stdoutRecord("A: 1\n\nx") + stdoutRecord(std::string(65535, 'y'), 255) +
                             stdoutRecord("") + stderrRecord("z") + endRequest();
  auto assembler = std::make_unique<RecordAssembler>(lastIsEnd);
  std::vector<size_t> reads;
  size_t at = 0;
  int ended = 0;
  while (!ended) {
    RecordAssembler::Window w = assembler->window();
    std::memcpy(w.data, stream.data() + at, w.size);
    at += w.size;
    reads.push_back(w.size);
    assembler->advance(w.size);
    while (assembler->ready()) ended += take(*assembler).type == fcgi::kEndRequest;
  }
  // The third read ends with the header of the empty record, so two records become ready and the
  // fourth read fetches just the stderr header. The last read is the end record's 8 content bytes,
  // with no header after them.
  EXPECT_EQ(reads, (std::vector<size_t>{8, 7 + 8, 65535 + 255 + 8, 8, 1 + 8, 8}));
  EXPECT_EQ(at, stream.size());
}

TEST(RecordAssembler, ForeignHeaderIsHandedOverAlone) {
  // An HTTP request on a FastCGI endpoint: its first eight bytes read as a huge record.
  const std::string stream = "GET / HTTP/1.1\r\n";
  auto assembler = std::make_unique<RecordAssembler>();
  EXPECT_EQ(assembler->feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()), 8u);
  ASSERT_TRUE(assembler->ready());
  EXPECT_EQ(assembler->record().version, 'G');
  // Bytes 4 and 5 are '/' and a space, 0x2F20, which would announce 12064 bytes of content; the
  // record reports none, so nobody waits for them.
  EXPECT_EQ(assembler->record().contentLength, 0);
}

TEST(RecordAssembler, TruncatedRecordIsMidRecordUntilReset) {
  const std::string stream = beginRequestRecord(1, 1, false) + paddedRecord(fcgi::kParams, 1, "abc");
  // The stream is 32 bytes long: 31 lacks one padding byte, 19 stops three bytes into the second
  // header, and 16 falls between the records, where nothing is pending.
  for (size_t cut : {stream.size() - 1, size_t{19}, size_t{16}}) {
    auto assembler = std::make_unique<RecordAssembler>();
    size_t at = 0;
    while (at < cut) {
      at += assembler->feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, cut - at);
      if (assembler->ready()) take(*assembler);
    }
    EXPECT_EQ(assembler->midRecord(), cut != 16) << cut;
    assembler->reset();
    EXPECT_FALSE(assembler->midRecord());
    // After a reset the next read starts on a fresh header, whatever part of a record had arrived.
    EXPECT_EQ(assembler->window().size, fcgi::kHeaderLength);
  }
}

}  // namespace
