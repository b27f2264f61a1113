// A Servers value's lines: what each one makes, and why a malformed one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/server_line.h"

namespace {

using upstream::LineVerdict;
using upstream::ServerLine;

struct LineCase {
  int line;
  const char* text;
  LineVerdict verdict;
  const char* host;
  unsigned port;
  unsigned weight;
  bool backup;
  const char* why;  // a part of the refusal's text
};

const LineCase kCases[] = {
    {__LINE__, "web1.example:9000", LineVerdict::Server, "web1.example", 9000, 1, false, ""},
    {__LINE__, "  10.0.0.7:9000\tweight=3 ", LineVerdict::Server, "10.0.0.7", 9000, 3, false, ""},
    {__LINE__, "10.0.0.9:65535 backup", LineVerdict::Server, "10.0.0.9", 65535, 1, true, ""},
    {__LINE__, "b:1 backup weight=100", LineVerdict::Server, "b", 1, 100, true, ""},
    {__LINE__, "", LineVerdict::Blank, "", 0, 1, false, ""},
    {__LINE__, " \t ", LineVerdict::Blank, "", 0, 1, false, ""},
    {__LINE__, "web1", LineVerdict::Malformed, "", 0, 1, false, "has no port"},
    {__LINE__, ":9000", LineVerdict::Malformed, "", 0, 1, false, "no host"},
    {__LINE__, "web1:0", LineVerdict::Malformed, "", 0, 1, false, "1 to 65535"},
    {__LINE__, "web1:65536", LineVerdict::Malformed, "", 0, 1, false, "1 to 65535"},
    {__LINE__, "web1:+80", LineVerdict::Malformed, "", 0, 1, false, "1 to 65535"},
    {__LINE__, "web1:80x", LineVerdict::Malformed, "", 0, 1, false, "1 to 65535"},
    {__LINE__, "we/b1:80", LineVerdict::Malformed, "", 0, 1, false, "letters, digits"},
    {__LINE__, "web1:80 weight=0", LineVerdict::Malformed, "", 0, 1, false, "1 to 100"},
    {__LINE__, "web1:80 weight=101", LineVerdict::Malformed, "", 0, 1, false, "1 to 100"},
    {__LINE__, "web1:80 weight=", LineVerdict::Malformed, "", 0, 1, false, "1 to 100"},
    {__LINE__, "web1:80 weight=2 weight=3", LineVerdict::Malformed, "", 0, 1, false, "second weight"},
    {__LINE__, "web1:80 backup backup", LineVerdict::Malformed, "", 0, 1, false, "twice"},
    {__LINE__, "web1:80 down", LineVerdict::Malformed, "", 0, 1, false, "unknown word [down]"},
    {__LINE__, "web1:80 Weight=2", LineVerdict::Malformed, "", 0, 1, false, "unknown word"},
};

TEST(ServerLine, EachLineMakesItsServerOrSaysWhyNot) {
  for (const LineCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": [" << c.text << "]");
    ServerLine server;
    char why[160];
    ASSERT_EQ(upstream::parseServerLine(c.text, server, why, sizeof why), c.verdict);
    if (c.verdict == LineVerdict::Malformed) {
      EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_STREQ(server.host, c.host);
    EXPECT_EQ(server.port, c.port);
    EXPECT_EQ(server.weight, c.weight);
    EXPECT_EQ(server.backup, c.backup);
  }
}

TEST(ServerLine, AHostOfMoreThan255CharactersIsRefused) {
  const std::string longest(255, 'a'), tooLong(256, 'a');
  ServerLine server;
  char why[160];
  EXPECT_EQ(upstream::parseServerLine(longest + ":80", server, why, sizeof why), LineVerdict::Server);
  EXPECT_EQ(upstream::parseServerLine(tooLong + ":80", server, why, sizeof why), LineVerdict::Malformed);
  EXPECT_NE(std::string(why).find("255"), std::string::npos) << why;
}

std::vector<std::string> linesOf(std::string_view value) {
  std::vector<std::string> lines;
  for (std::string_view rest = value, line; upstream::takeMultiStringLine(rest, line);) lines.emplace_back(line);
  return lines;
}

TEST(ServerLine, AMultiStringEndsAtItsEmptyString) {
  using namespace std::string_literals;
  EXPECT_EQ(linesOf("a:1\0b:2\0\0"s), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(linesOf("a:1\0\0c:3\0\0"s), (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(linesOf("a:1"s), (std::vector<std::string>{"a:1"}));  // stored without its terminators
  EXPECT_EQ(linesOf(""s), std::vector<std::string>{});
  EXPECT_EQ(linesOf("\0"s), std::vector<std::string>{});
}

}  // namespace
