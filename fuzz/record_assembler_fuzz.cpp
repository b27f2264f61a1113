// The wire's record assembler over a byte stream in fuzzer-chosen cuts, under the framing rule of
// either side: taken apart through feed (each piece in its own allocation, freed once it is used
// up) and through windows read in the same cuts. Checked: each record is the one the stream holds
// at that place, whatever the cut; a record whole in a fed piece is used where it lies, any other
// lies in the assembler; feed never takes a byte past the record it completes; a window reads at
// most one header ahead, none past a record that ends the stream, and lies inside the assembler;
// a stream cut short leaves the assembler mid-record exactly when some bytes of a record came.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

namespace {

using fcgi::Framing;
using fcgi::RecordAssembler;

// The exchange's rule: output records, the end that closes the stream, anything else alone.
Framing responseRule(const uint8_t* header) {
  switch (header[1]) {
    case fcgi::kStdout:
    case fcgi::kStderr: return Framing::Whole;
    case fcgi::kEndRequest: return Framing::WholeLast;
    default: return Framing::HeaderAlone;
  }
}

struct Expected {
  size_t start;     // of the record in the stream
  size_t end;       // just past its content and padding
  uint8_t version, type;
  uint16_t requestId;
  std::string content;
  bool last;        // nothing after it belongs to the stream
};

// The records of the stream as the rule frames them, independently of the assembler.
std::vector<Expected> expectedRecords(const uint8_t* s, size_t size, fcgi::FramingRule rule) {
  std::vector<Expected> records;
  size_t pos = 0;
  while (size - pos >= fcgi::kHeaderLength) {
    const uint8_t* h = s + pos;
    Framing framing = rule(h);
    size_t length = framing == Framing::HeaderAlone ? 0 : (size_t{h[4]} << 8 | h[5]);
    size_t need = framing == Framing::HeaderAlone ? 0 : length + h[6];
    if (size - pos < fcgi::kHeaderLength + need) break;
    records.push_back({pos, pos + fcgi::kHeaderLength + need, h[0], h[1], static_cast<uint16_t>(h[2] << 8 | h[3]),
                       std::string(reinterpret_cast<const char*>(h) + fcgi::kHeaderLength, length),
                       framing == Framing::WholeLast});
    pos += fcgi::kHeaderLength + need;
    if (framing == Framing::WholeLast) break;
  }
  return records;
}

bool insideAssembler(const RecordAssembler& assembler, const uint8_t* p, size_t n) {
  const auto* first = reinterpret_cast<const uint8_t*>(&assembler);
  return p >= first && p + n <= first + sizeof assembler;
}

// The ready record is the next one the stream holds.
const Expected& checkNextRecord(const RecordAssembler& assembler, const std::vector<Expected>& expected, size_t seen) {
  FUZZ_CHECK(seen < expected.size());
  const Expected& e = expected[seen];
  fcgi::RecordView r = assembler.record();
  FUZZ_CHECK(r.version == e.version && r.type == e.type && r.requestId == e.requestId);
  FUZZ_CHECK(r.contentLength == e.content.size());
  FUZZ_CHECK(std::memcmp(r.content, e.content.data(), e.content.size()) == 0);
  return e;
}

// Every record came; when the stream was taken to its end, bytes after its last whole record
// leave the assembler mid-record.
void checkEnd(const RecordAssembler& assembler, const std::vector<Expected>& expected, size_t seen, size_t size,
              bool stopped) {
  FUZZ_CHECK(seen == expected.size());
  const size_t reach = seen == 0 ? 0 : expected[seen - 1].end;
  if (!stopped) FUZZ_CHECK(assembler.midRecord() == (size > reach));
}

void feedInCuts(const uint8_t* s, size_t size, fcgi::FramingRule rule, const std::vector<Expected>& expected,
                ReadCuts cuts) {
  auto assembler = std::make_unique<RecordAssembler>(rule);
  size_t fed = 0, seen = 0;
  bool stopped = false;
  while (fed < size && !stopped) {
    size_t n = cuts.next(size - fed);
    std::vector<uint8_t> piece(s + fed, s + fed + n);   // freed once used up: a stale view would show
    size_t at = 0;
    while (at < n && !stopped) {
      size_t took = assembler->feed(piece.data() + at, n - at);
      FUZZ_CHECK(took <= n - at);
      at += took;
      if (!assembler->ready()) {
        FUZZ_CHECK(at == n);
        break;
      }
      const Expected& e = checkNextRecord(*assembler, expected, seen);
      FUZZ_CHECK(fed + at == e.end);   // nothing taken past the record
      const uint8_t* content = assembler->record().content;
      if (took == e.end - e.start) {
        FUZZ_CHECK(content == piece.data() + (at - took) + fcgi::kHeaderLength);
      } else {
        FUZZ_CHECK(insideAssembler(*assembler, content, e.content.size()));
      }
      FUZZ_CHECK(assembler->feed(piece.data(), n) == 0);   // nothing while a record is ready
      assembler->next();
      ++seen;
      stopped = e.last;
    }
    fed += at;
  }
  checkEnd(*assembler, expected, seen, size, stopped);
}

void readWindowsInCuts(const uint8_t* s, size_t size, fcgi::FramingRule rule, const std::vector<Expected>& expected,
                       ReadCuts cuts) {
  auto assembler = std::make_unique<RecordAssembler>(rule);
  size_t at = 0, seen = 0;
  bool stopped = false;
  while (at < size && !stopped) {
    RecordAssembler::Window w = assembler->window();
    FUZZ_CHECK(w.size > 0 && insideAssembler(*assembler, w.data, w.size));
    size_t n = cuts.next(w.size < size - at ? w.size : size - at);
    std::memcpy(w.data, s + at, n);
    at += n;
    assembler->advance(n);
    while (assembler->ready()) {
      const Expected& e = checkNextRecord(*assembler, expected, seen);
      FUZZ_CHECK(at >= e.end && at <= e.end + (e.last ? 0 : fcgi::kHeaderLength));
      FUZZ_CHECK(assembler->window().size == 0);
      assembler->next();
      ++seen;
      if (e.last) {
        stopped = true;
        break;
      }
    }
  }
  checkEnd(*assembler, expected, seen, size, stopped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadCuts cuts(data, size);
  fcgi::FramingRule rule = fcgi::framingOfVersion1;
  if (size > 0) {
    if (data[0] & 1) rule = responseRule;
    ++data, --size;
  }
  const std::vector<Expected> expected = expectedRecords(data, size, rule);
  feedInCuts(data, size, rule, expected, cuts);
  readWindowsInCuts(data, size, rule, expected, cuts);
  return 0;
}
