// The front end's text rules: the body length, the status number, header lines, variable entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/cgi_entry.h"
#include "frontend/content_length.h"
#include "frontend/header_lines.h"

namespace {

// Checks the front end's text parsers against tables of input and expected result, including
// empty, overlong and malformed text. The tests share no state; what they pin down is how far a
// number is read, where a header line is cut and which characters are kept. allLines is the one
// driver with a loop: it walks a writable copy of the text with a cursor and gathers the pairs, so
// a whole header block can be compared at once.
TEST(ContentLength, ReadsTheBaseFromTheForm) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  // The prefix sets the base: "010" is octal 8, and "08" stops before the 8 and gives 0. A minus
  // sign wraps modulo 2^32, so "-0x10" is 4294967296 - 16 = 4294967280, while a magnitude that
  // does not fit gives 4294967295 even with a minus.
  const Case cases[] = {
      {"0x10", 16},         {"010", 8},           {"12abc", 12},        {"abc", 0},
      {"-1", 4294967295u},  {"0", 0},             {"", 0},              {"  \t42", 42},
      {"+7", 7},            {"0XfF", 255},        {"0x", 0},            {"08", 0},
      {"4294967295", 4294967295u}, {"4294967296", 4294967295u}, {"99999999999999999999", 4294967295u},
      {"-0x10", 4294967280u}, {"-4294967296", 4294967295u}, {"49152", 49152}, {"1 2", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseContentLength(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(parseContentLength(nullptr), 0u);
}

TEST(StatusNumber, IsTheLeadingDecimalNumber) {
  struct Case {
    const char* text;
    int expected;
  };
  // Decimal alone is read here: "0x10" stops at the x and gives 0. Too large a number ends at the
  // largest int.
  const Case cases[] = {
      {"302 Moved", 302}, {"200 OK", 200}, {"  404 Not Found", 404}, {"+201", 201}, {"-5", -5},
      {"OK", 0},          {"", 0},         {"0x10", 0},              {"99999999999", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingStatusNumber(c.text), c.expected) << '"' << c.text << '"';
}

std::vector<std::pair<std::string, std::string>> allLines(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  // The copied range leaves out the string's terminator, so it is added by hand.
  buffer.push_back('\0');
  // The pairs hold strings of their own and outlive the buffer.
  std::vector<std::pair<std::string, std::string>> lines;
  char* cursor = buffer.data();
  HeaderLine line{};
  while (nextHeaderLine(&cursor, &line)) lines.emplace_back(line.name, line.value);
  return lines;
}

TEST(HeaderLines, SplitAtTheFirstColonWithLeadingSpacesSkipped) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(allLines("Content-type: text/plain\r\nX-Thing:value\nX-Thing:   value\r\n\r\n"),
            (Lines{{"Content-type", "text/plain"}, {"X-Thing", "value"}, {"X-Thing", "value"}}));
  // Spaces after the colon are skipped, but a tab stays in the value.
  EXPECT_EQ(allLines("X:\tvalue\n"), (Lines{{"X", "\tvalue"}}));
  EXPECT_EQ(allLines("Content-Type : text/plain\n"), (Lines{{"Content-Type ", "text/plain"}}));
  // A line without a colon is passed over and does not end the walk.
  EXPECT_EQ(allLines("stray text\nA: b: c\n"), (Lines{{"A", "b: c"}}));
  // A last line without its newline is not reported.
  EXPECT_EQ(allLines("A: 1\nB: not a line"), (Lines{{"A", "1"}}));
  EXPECT_EQ(allLines(""), Lines{});
}

TEST(VariableEntry, IsNameEqualsTheWholeValue) {
  auto entry = [](const char* name, std::initializer_list<std::string_view> parts) {
    base::OwnedText text = makeVariableEntry(name, parts);
    return std::string(text.get());
  };
  EXPECT_EQ(entry("HTTP_COOKIE", {""}), "HTTP_COOKIE=");
  EXPECT_EQ(entry("A", {"b=c"}), "A=b=c");
  std::string longValue(12000, 'q');
  EXPECT_EQ(entry("QUERY_STRING", {longValue}), "QUERY_STRING=" + longValue);
  // The parts are joined with nothing between them, so the question mark has to be a part itself.
  EXPECT_EQ(entry("REQUEST_URI", {"/a%20b", "?", longValue}), "REQUEST_URI=/a%20b?" + longValue);
  EXPECT_EQ(entry("REQUEST_URI", {"/x", "?", ""}), "REQUEST_URI=/x?");
}

TEST(HeaderKey, IsTheRestOfTheNameWithDashesInLowerCase) {
  char key[kHeaderKeyRoom];
  ASSERT_TRUE(headerKeyOf("X_FORWARDED_FOR", key, sizeof key));
  EXPECT_STREQ(key, "x-forwarded-for");
  // 600 letters and the terminator need 601 bytes, which kHeaderKeyRoom must hold.
  std::string longName(600, 'A');
  ASSERT_TRUE(headerKeyOf(longName.c_str(), key, sizeof key));
  EXPECT_EQ(std::string(key), std::string(600, 'a'));
  EXPECT_FALSE(headerKeyOf("", key, sizeof key));
  // Four letters need five bytes with the terminator, so a room of four is refused.
  EXPECT_FALSE(headerKeyOf("ABCD", key, 4));
  EXPECT_TRUE(hasHttpPrefix("Http_host"));
  EXPECT_TRUE(hasHttpPrefix("http_"));
  EXPECT_FALSE(hasHttpPrefix("http-host"));
  EXPECT_FALSE(hasHttpPrefix("htt"));
}

TEST(HeaderField, NameBeforeTheFirstColonValueAfterItsSpaces) {
  struct Case {
    const char* line;
    bool split;
    const char* name;
    const char* value;
  } cases[] = {
      {"Status: 404 Not Found", true, "Status", "404 Not Found"},
      {"Status:404", true, "Status", "404"},
      {"Status : 404", true, "Status ", "404"},
      {"X:\tv", true, "X", "\tv"},
      {"A: b: c", true, "A", "b: c"},
      {"no colon", false, "", ""},
      {":", true, "", ""},
  };
  for (const Case& c : cases) {
    HeaderField field;
    ASSERT_EQ(splitHeaderField(c.line, &field), c.split) << c.line;
    // Without a colon the field's contents are not part of the contract.
    if (!c.split) continue;
    EXPECT_EQ(field.name, c.name) << c.line;
    EXPECT_EQ(field.value, c.value) << c.line;
  }
}

}  // namespace
