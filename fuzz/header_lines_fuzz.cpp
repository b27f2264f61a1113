// The CGI header text an application writes, as the front end reads it: the status number, the
// status text taken from a header block (from its first line or whole header names only), and
// the header lines split in place. Checked against a
// plain reading of the same rules, and that nothing reaches outside the texts.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/response_reader.h"
#include "frontend/header_lines.h"
#include "fuzz/fuzz_check.h"

namespace {

int expectedStatusNumber(const char* text) {
  long value = std::strtol(text, nullptr, 10);   // saturates in 64 bits, beyond int
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

std::vector<std::pair<std::string, std::string>> expectedLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    lines.emplace_back(line.substr(0, colon), valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
  return lines;
}

void checkHeaderLines(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* cursor = buffer.data();
  const char* end = buffer.data() + text.size();
  std::vector<std::pair<std::string, std::string>> got;
  HeaderLine line;
  while (nextHeaderLine(&cursor, &line)) {
    FUZZ_CHECK(line.name >= buffer.data() && line.value <= end && cursor <= end);
    got.emplace_back(line.name, line.value);
  }
  FUZZ_CHECK(cursor == end);
  FUZZ_CHECK(got == expectedLines(text));
}

void checkStatusText(const std::string& text) {
  std::string block = text.substr(0, exchange::kHeaderBlockLimit - 1);
  std::vector<char> buffer(block.begin(), block.end());
  buffer.push_back('\0');
  char status[exchange::kStatusTextRoom];
  std::memset(status, 'x', sizeof status);
  char* lines = exchange::deriveStatusText(buffer.data(), status);
  FUZZ_CHECK(lines >= buffer.data() && lines <= buffer.data() + block.size());
  // Only a status line as the first line takes lines from the block; the header lines then start
  // right after it.
  if (block.compare(0, 5, "HTTP/") != 0) {
    FUZZ_CHECK(lines == buffer.data());
  } else {
    size_t lineFeed = block.find('\n');
    FUZZ_CHECK(lines == buffer.data() + (lineFeed == std::string::npos ? block.size() : lineFeed + 1));
  }
  size_t length = strnlen(status, sizeof status);
  FUZZ_CHECK(length < sizeof status);
  FUZZ_CHECK(std::memchr(status, '\n', length) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The texts reach these functions as C strings: they end at the first NUL.
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(leadingStatusNumber(text.c_str()) == expectedStatusNumber(text.c_str()));
  checkHeaderLines(text);
  checkStatusText(text);
  return 0;
}
