// The host's framing of a module's response: status, reason and server headers come from the
// application's header block, so they are outside input too. Checked: the head is CRLF lines
// with no other line break or NUL, ended by a blank line; it carries at most one content-length,
// which is the one the body is framed by; the status on the wire is a final one.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "host/http_parser.h"

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

void checkHead(const nshost::ResponsePlan& plan) {
  const std::string& head = plan.head;
  FUZZ_CHECK(plan.status >= 200 && plan.status <= 599);
  FUZZ_CHECK(head.compare(0, 13, "HTTP/1.1 " + std::to_string(plan.status) + " ") == 0);
  FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  int lengths = 0;
  size_t start = 0;
  for (size_t crlf; (crlf = head.find("\r\n", start)) != head.size() - 2; start = crlf + 2) {
    std::string_view line(head.data() + start, crlf - start);
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (start == 0) continue;
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    if (equalsIgnoringCase(line.substr(0, colon), "content-length")) {
      ++lengths;
      FUZZ_CHECK(plan.framing != nshost::BodyFraming::Length ||
                 std::stoull(std::string(line.substr(colon + 2))) == plan.contentLength);
    }
  }
  FUZZ_CHECK(lengths <= 1);
  if (plan.framing == nshost::BodyFraming::Length) FUZZ_CHECK(lengths == 1);
  if (plan.framing == nshost::BodyFraming::UntilClose) FUZZ_CHECK(!plan.keepAlive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  size_t chunk = in.number<size_t>();
  std::string line = nshost::chunkHeader(chunk);
  FUZZ_CHECK(line.size() >= 3 && line.compare(line.size() - 2, 2, "\r\n") == 0);
  FUZZ_CHECK(std::stoull(line, nullptr, 16) == chunk);

  nshost::ResponseInput input;
  input.status = in.number<int16_t>();
  std::string reason = in.text();
  if (in.flag()) input.reason = reason.c_str();
  input.requestMinorVersion = in.byte() & 1;
  input.headRequest = in.flag();
  input.clientKeepAlive = in.flag();
  while (in.left() > 0) {
    std::string name = in.text(64);
    input.headers.emplace_back(name, in.text());
  }
  checkHead(nshost::planResponse(input));
  return 0;
}
