/*
 * Checks the base library's edge cases: buffer growth and failure, text cut to a fixed room,
 * ASCII-only case folding, and the exact form of log lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"

namespace {

TEST(ByteBuffer, GrowsAcrossManyAppendsAndKeepsEveryByte) {
  base::ByteBuffer buffer;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    // The letters repeat every 26 bytes, so a byte lost or doubled while the buffer grows shifts
    // the rest and shows in the comparison.
    char c = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(buffer.append(c));
    expected += c;
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(std::string(buffer.chars(), buffer.size()), expected);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  // Clearing drops the content but keeps the room for reuse.
  EXPECT_GE(buffer.capacity(), expected.size());
}

TEST(ByteBuffer, ImpossibleGrowthFailsAndLeavesTheBufferAsItWas) {
  base::ByteBuffer buffer;
  ASSERT_TRUE(buffer.append("abc", 3));
  // 3 + (SIZE_MAX - 1) wraps round to 1, so a check on the plain sum would let this through. The
  // call must fail before it reads the source, which has only two bytes.
  EXPECT_FALSE(buffer.append("x", SIZE_MAX - 1));
  ASSERT_EQ(buffer.size(), 3u);
  EXPECT_EQ(std::memcmp(buffer.data(), "abc", 3), 0);
}

TEST(ByteBuffer, ResizeZeroFillsAndMoveLeavesTheSourceEmpty) {
  base::ByteBuffer buffer;
  ASSERT_TRUE(buffer.resize(10));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buffer.data()[i], 0);
  base::ByteBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

// The room includes the terminator: "abcd" in 4 keeps "abc" and reports false, and a room of 1
// holds only the terminator.
TEST(Text, CopyIntoFixedRoomSaysWhetherTheWholeTextFitted) {
  struct Case {
    const char* text;
    size_t room;
    bool fits;
    const char* stored;
  } cases[] = {
      {"", 1, true, ""},         {"abc", 4, true, "abc"},  {"abcd", 4, false, "abc"},
      {"abcdef", 2, false, "a"}, {"abc", 1, false, ""},
  };
  for (const Case& c : cases) {
    // Filled with 'z' so that a missing terminator shows up as extra letters.
    char out[8] = "zzzzzzz";
    EXPECT_EQ(base::copyTextInto(out, c.room, c.text), c.fits) << c.text << " in " << c.room;
    EXPECT_STREQ(out, c.stored);
  }
}

TEST(Text, DuplicateIsAnOwnedTerminatedCopy) {
  // The view ends at '=', not at a terminator; a copy that ran to the terminator would give
  // "name=value".
  base::OwnedText copy = base::duplicateText(std::string_view("name=value", 4));
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "name");
}

// The bytes C4 and E4 differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would
// wrongly match them.
TEST(Ascii, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(base::equalIgnoringAsciiCase("Content-Type", "content-type"));
  EXPECT_FALSE(base::equalIgnoringAsciiCase("\xC4", "\xE4"));  // not ASCII letters
  EXPECT_FALSE(base::equalIgnoringAsciiCase("abc", "abcd"));
  EXPECT_TRUE(base::startsWithIgnoringAsciiCase("HTTP_HOST", "http_"));
  EXPECT_FALSE(base::startsWithIgnoringAsciiCase("HTT", "http_"));
}

}  // namespace

namespace {

// A missing final line feed is added, a present one opens no further line, and empty text still
// gives one line. Milliseconds are padded to three digits.
TEST(Log, EveryLineStartsWithTheTimeInUtcAndTheLevel) {
  struct Case {
    // The row's own source line, printed on failure to tell which case broke.
    int line;
    int64_t ms;
    base::LogLevel level;
    const char* text;
    const char* written;
  } cases[] = {
      {__LINE__, 0, base::LogLevel::Error, "Could not get ipc\n", "1970-01-01T00:00:00.000Z error Could not get ipc\n"},
      {__LINE__, 1798101682123, base::LogLevel::Warning, "no line feed",
       "2026-12-24T08:41:22.123Z warn no line feed\n"},
      // 2000 was a leap year: its 29 February exists.
      {__LINE__, 951782400999, base::LogLevel::Info, "x", "2000-02-29T00:00:00.999Z info x\n"},
      {__LINE__, 0, base::LogLevel::Error, "first\nsecond\n",
       "1970-01-01T00:00:00.000Z error first\n1970-01-01T00:00:00.000Z error second\n"},
      {__LINE__, 0, base::LogLevel::Error, "", "1970-01-01T00:00:00.000Z error \n"},
  };
  for (const Case& c : cases) {
    base::ByteBuffer out;
    ASSERT_TRUE(base::formatLogLines(&out, c.ms, c.level, c.text, std::strlen(c.text)));
    EXPECT_EQ(std::string(out.chars(), out.size()), c.written) << "line " << c.line;
  }
}

}  // namespace
