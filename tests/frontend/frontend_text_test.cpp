// The front end's text rules: the body length, the status number, header lines, variable entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/cgi_entry.h"
#include "frontend/content_length.h"
#include "frontend/header_lines.h"

namespace {

TEST(ContentLength, ReadsTheBaseFromTheForm) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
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
  const Case cases[] = {
      {"302 Moved", 302}, {"200 OK", 200}, {"  404 Not Found", 404}, {"+201", 201}, {"-5", -5},
      {"OK", 0},          {"", 0},         {"0x10", 0},              {"99999999999", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingStatusNumber(c.text), c.expected) << '"' << c.text << '"';
}

std::vector<std::pair<std::string, std::string>> allLines(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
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
  EXPECT_EQ(allLines("X:\tvalue\n"), (Lines{{"X", "\tvalue"}}));
  EXPECT_EQ(allLines("Content-Type : text/plain\n"), (Lines{{"Content-Type ", "text/plain"}}));
  EXPECT_EQ(allLines("stray text\nA: b: c\n"), (Lines{{"A", "b: c"}}));
  EXPECT_EQ(allLines("A: 1\nB: not a line"), (Lines{{"A", "1"}}));
  EXPECT_EQ(allLines(""), Lines{});
}

TEST(VariableEntry, IsNameEqualsValueCutToTheLimit) {
  auto entry = [](const char* name, const char* value, size_t limit) {
    base::OwnedText text = makeVariableEntry(name, value, limit);
    return std::string(text.get());
  };
  EXPECT_EQ(entry("HTTP_COOKIE", "", kMaxTableEntry), "HTTP_COOKIE=");
  EXPECT_EQ(entry("A", "b=c", kMaxTableEntry), "A=b=c");
  std::string longValue(3000, 'v');
  EXPECT_EQ(entry("QUERY_STRING", longValue.c_str(), kMaxTableEntry), "QUERY_STRING=" + longValue.substr(0, 2047 - 13));
  EXPECT_EQ(entry("X", longValue.c_str(), kMaxCustomEntry).size(), 99u);
  EXPECT_EQ(entry("X", std::string(97, 'v').c_str(), kMaxCustomEntry).size(), 99u);
  EXPECT_EQ(entry("ABCDE", "v", 3), "ABC");
  EXPECT_EQ(entry("ABC", "v", 4), "ABC=");
}

TEST(HeaderKey, MapsUnderscoresAndCaseWithin49Characters) {
  char key[kMaxLookupName + 1];
  headerKeyOf("HTTP_X_FORWARDED_FOR", key);
  EXPECT_STREQ(key, "http-x-forwarded-for");
  std::string longName = "HTTP_" + std::string(60, 'A');
  headerKeyOf(longName.c_str(), key);
  EXPECT_EQ(std::string(key), "http-" + std::string(44, 'a'));
  EXPECT_TRUE(hasHttpPrefix("Http_host"));
  EXPECT_TRUE(hasHttpPrefix("http_"));
  EXPECT_FALSE(hasHttpPrefix("http-host"));
  EXPECT_FALSE(hasHttpPrefix("htt"));
}

}  // namespace
