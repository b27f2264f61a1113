// The application's reader stream over a request's input, whose records arrive in fuzzer-chosen
// sizes, read by a fuzzer-chosen mix of GetChar, GetStr, GetLine and UnGetChar. Checked: the
// application gets the input's bytes exactly once and in order (a pushed-back byte comes next);
// a push-back succeeds only over a byte read from the current window; nothing is read or written
// outside a window; the end of the input is seen once it is reached; a line read into one byte is
// the empty text.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fcgx/reader.h"
#include "fcgx/stream.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

namespace {

// The request's input, handed over one record at a time, each in a buffer of exactly its size.
struct Input {
  std::string bytes;
  std::vector<size_t> sizes;
  size_t next = 0, given = 0;
  std::unique_ptr<unsigned char[]> window;
};

void fill(FCGX_Stream* stream) {
  auto* input = static_cast<Input*>(fcgx::stateOf(stream)->extra);
  if (input->given == input->bytes.size()) {
    fcgx::closeReader(stream, 0);
    return;
  }
  size_t left = input->bytes.size() - input->given;
  size_t size = input->sizes.empty() ? left : input->sizes[input->next++ % input->sizes.size()];
  if (size == 0 || size > left) size = left;
  input->window.reset(new unsigned char[size]);
  std::memcpy(input->window.get(), input->bytes.data() + input->given, size);
  input->given += size;
  fcgx::setReaderWindow(stream, input->window.get(), size);
}

// What the application must see: the input from `read` on, after any bytes pushed back.
struct Expected {
  const std::string& bytes;
  size_t read = 0;
  std::string pushedBack;   // the next byte last

  int next() {
    if (!pushedBack.empty()) {
      int c = static_cast<unsigned char>(pushedBack.back());
      pushedBack.pop_back();
      return c;
    }
    return read < bytes.size() ? static_cast<unsigned char>(bytes[read++]) : EOF;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Input input;
  for (size_t n = in.byte() % 9; n > 0; --n) input.sizes.push_back(in.byte());
  std::string operations = in.take(in.byte() % 65);
  input.bytes = in.rest();

  FCGX_Stream* stream = fcgx::createReaderStream(fill, &input);
  FUZZ_CHECK(stream != nullptr);
  Expected expected{input.bytes, 0, {}};
  int last = EOF;   // the last byte read, for a push-back
  for (char code : operations) {
    uint8_t op = static_cast<uint8_t>(code);
    int arg = op >> 2;
    switch (op & 3) {
      case 0: {
        last = FCGX_GetChar(stream);
        FUZZ_CHECK(last == expected.next());
        break;
      }
      case 1: {
        std::vector<char> buffer(static_cast<size_t>(arg));
        int got = FCGX_GetStr(buffer.data(), arg, stream);
        FUZZ_CHECK(got >= 0 && got <= arg);
        for (int i = 0; i < got; ++i) FUZZ_CHECK(static_cast<unsigned char>(buffer[i]) == expected.next());
        if (got < arg) FUZZ_CHECK(expected.next() == EOF);
        last = got > 0 ? static_cast<unsigned char>(buffer[got - 1]) : EOF;
        break;
      }
      case 2: {
        // The line may hold NUL bytes: compare it with what the model says it is.
        std::string want;
        for (int c; static_cast<int>(want.size()) < arg - 1 && (c = expected.next()) != EOF;) {
          want += static_cast<char>(c);
          if (c == '\n') break;
        }
        std::vector<char> buffer(static_cast<size_t>(arg) + 1, '#');
        char* line = FCGX_GetLine(buffer.data(), arg, stream);
        FUZZ_CHECK(buffer[arg] == '#');
        // A buffer of one byte holds the empty line, as fgets gives it, and reads nothing.
        FUZZ_CHECK(line == (want.empty() && arg != 1 ? nullptr : buffer.data()));
        if (line) FUZZ_CHECK(std::memcmp(line, want.data(), want.size()) == 0 && line[want.size()] == '\0');
        if (line && !want.empty()) last = static_cast<unsigned char>(want.back());
        break;
      }
      case 3: {
        bool room = stream->rdNext != nullptr && stream->rdNext != stream->stopUnget;
        int c = last == EOF ? EOF : static_cast<int>(static_cast<unsigned>(last + arg) & 0xFF);
        int result = FCGX_UnGetChar(c, stream);
        FUZZ_CHECK(result == ((room && c != EOF) ? c : EOF));
        if (result != EOF) expected.pushedBack.push_back(static_cast<char>(c));
        break;
      }
    }
    FUZZ_CHECK(stream->rdNext == nullptr ||
               (stream->stopUnget <= stream->rdNext && stream->rdNext <= stream->stop));
  }
  // Read to the end: the rest comes whole, then the end is seen.
  for (int c; (c = FCGX_GetChar(stream)) != EOF;) FUZZ_CHECK(c == expected.next());
  FUZZ_CHECK(expected.next() == EOF);
  FUZZ_CHECK(FCGX_HasSeenEOF(stream) == EOF);
  FCGX_FreeStream(&stream);
  return 0;
}
