/*
 * Reads through the stream API from strings held in memory. A fill callback hands the stream one
 * string per call and closes the reader once none is left, so each test chooses where one window
 * ends and the next begins. The cases read by character, block and line across those breaks, push
 * characters back, and try writes, closes and errors on a reader. The last test looks names up in
 * a plain environment array and needs no stream.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fcgx/reader.h"
#include "fcgx/stream.h"

namespace {

// Serves the given pieces one window at a time, as the request loop serves input records.
struct Pieces {
  std::vector<std::string> parts;
  size_t next = 0;
};

void fillFromPieces(FCGX_Stream* stream) {
  auto* pieces = static_cast<Pieces*>(fcgx::stateOf(stream)->extra);
  if (pieces->next == pieces->parts.size()) {
    fcgx::closeReader(stream, 0);
    return;
  }
  std::string& part = pieces->parts[pieces->next++];
  // The window points straight into the string, so parts must stay alive and unchanged while the
  // stream reads. An empty part gives a window of size zero, which must not pass for the end of
  // input.
  fcgx::setReaderWindow(stream, reinterpret_cast<unsigned char*>(&part[0]), part.size());
}

struct Reader {
  // The stream keeps the address of the member pieces, so a Reader has to stay where it was built.
  explicit Reader(std::vector<std::string> parts) : pieces{std::move(parts)} {
    stream = fcgx::createReaderStream(fillFromPieces, &pieces);
  }
  ~Reader() { FCGX_FreeStream(&stream); }
  Pieces pieces;
  FCGX_Stream* stream;
};

TEST(ReaderStream, GetCharAcrossWindowsAndEof) {
  Reader r({"ab", "c"});
  EXPECT_EQ(FCGX_HasSeenEOF(r.stream), 0);
  EXPECT_EQ(FCGX_GetChar(r.stream), 'a');
  EXPECT_EQ(FCGX_GetChar(r.stream), 'b');
  EXPECT_EQ(FCGX_GetChar(r.stream), 'c');
  EXPECT_EQ(FCGX_UnGetChar('c', r.stream), 'c');  // right after a read, across a window change
  EXPECT_EQ(FCGX_GetChar(r.stream), 'c');
  EXPECT_EQ(FCGX_GetChar(r.stream), EOF);
  EXPECT_EQ(FCGX_HasSeenEOF(r.stream), EOF);
  EXPECT_EQ(FCGX_GetChar(r.stream), EOF);
}

TEST(ReaderStream, UnGetCharNeedsARead) {
  Reader r({"xy"});
  EXPECT_EQ(FCGX_UnGetChar('q', r.stream), EOF);  // nothing read yet
  EXPECT_EQ(FCGX_GetChar(r.stream), 'x');
  EXPECT_EQ(FCGX_UnGetChar(EOF, r.stream), EOF);
  EXPECT_EQ(FCGX_UnGetChar('z', r.stream), 'z');
  EXPECT_EQ(FCGX_UnGetChar('w', r.stream), EOF);  // only one step back in a fresh window
  EXPECT_EQ(FCGX_GetChar(r.stream), 'z');
  EXPECT_EQ(FCGX_GetChar(r.stream), 'y');
}

TEST(ReaderStream, GetStrGathersWindows) {
  Reader r({"hello ", "", "wor", "ld"});
  char buffer[32];
  // The eight bytes are the six of "hello ", none from the empty piece and "wo" from "wor". The
  // next call asks for 32 but gets only the "r" and "ld" that are left.
  EXPECT_EQ(FCGX_GetStr(buffer, 8, r.stream), 8);
  EXPECT_EQ(std::string(buffer, 8), "hello wo");
  EXPECT_EQ(FCGX_GetStr(buffer, 32, r.stream), 3);
  EXPECT_EQ(std::string(buffer, 3), "rld");
  EXPECT_EQ(FCGX_GetStr(buffer, 32, r.stream), 0);
  EXPECT_EQ(FCGX_GetStr(buffer, 0, r.stream), 0);
}

TEST(ReaderStream, GetLineCases) {
  struct Case { int line; std::vector<std::string> parts; int n; std::vector<std::string> lines; } cases[] = {
      {__LINE__, {"one\ntwo\n"}, 64, {"one\n", "two\n"}},
      {__LINE__, {"sp", "lit\nla", "st"}, 64, {"split\n", "last"}},
      {__LINE__, {"abcdef"}, 4, {"abc", "def"}},        // n - 1 characters at most
      {__LINE__, {"\n\n"}, 64, {"\n", "\n"}},
      {__LINE__, {}, 64, {}},
  };
  for (const auto& c : cases) {
    Reader r(c.parts);
    std::vector<std::string> lines;
    // No case may give an n above the 64 bytes of this buffer.
    char buffer[64];
    while (FCGX_GetLine(buffer, c.n, r.stream)) lines.push_back(buffer);
    EXPECT_EQ(lines, c.lines) << "line " << c.line;
  }
}

TEST(ReaderStream, WritesAndFlushesOnAReaderFail) {
  Reader r({"data"});
  EXPECT_EQ(FCGX_GetChar(r.stream), 'd');
  EXPECT_EQ(FCGX_PutChar('x', r.stream), EOF);
  EXPECT_EQ(FCGX_PutStr("xyz", 3, r.stream), -1);
  EXPECT_EQ(FCGX_FFlush(r.stream), 0);
  EXPECT_EQ(FCGX_GetChar(r.stream), 'a');  // the bytes are untouched
  // Closing drops the unread "ta", so the next read gives EOF.
  EXPECT_EQ(FCGX_FClose(r.stream), 0);
  EXPECT_EQ(FCGX_GetChar(r.stream), EOF);
}

TEST(ReaderStream, ClosedWithAnErrorReportsIt) {
  Reader r({});
  fcgx::closeReader(r.stream, FCGX_PROTOCOL_ERROR);
  EXPECT_EQ(FCGX_GetChar(r.stream), EOF);
  EXPECT_EQ(FCGX_GetError(r.stream), FCGX_PROTOCOL_ERROR);
}

TEST(GetParam, FindsExactNames) {
  // This entry stands before QUERY, so a search that matched only the beginning of a name would
  // return it for "QUERY". Its value also holds a second '=', which must stay part of the value.
  char a[] = "QUERY_STRING=x=1";
  char b[] = "QUERY=short";
  char c[] = "EMPTY=";
  char* envp[] = {a, b, c, nullptr};
  EXPECT_STREQ(FCGX_GetParam("QUERY_STRING", envp), "x=1");
  EXPECT_STREQ(FCGX_GetParam("QUERY", envp), "short");
  EXPECT_STREQ(FCGX_GetParam("EMPTY", envp), "");
  EXPECT_EQ(FCGX_GetParam("QUER", envp), nullptr);
  EXPECT_EQ(FCGX_GetParam("MISSING", envp), nullptr);
  EXPECT_EQ(FCGX_GetParam("X", nullptr), nullptr);
}

}  // namespace
