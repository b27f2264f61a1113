// The front end's text rules: the body length, the status number, header lines, variable entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/cgi_entry.h"
#include "base/memory.h"
#include "frontend/content_length.h"
#include "frontend/document_root.h"
#include "frontend/header_lines.h"
#include "frontend/header_variables.h"

namespace {

// Only a plain decimal number counts: a text another reader could take for another length is a
// bad request.
TEST(ContentLength, OnlyAPlainDecimalNumberCounts) {
  using Form = ContentLength::Form;
  struct Case {
    const char* text;
    Form form;
    uint32_t value;
  };
  // The bounds sit at the edge of 32 bits: 4294967295 is the greatest value that fits, and one
  // more is TooLarge with a value of 0. A leading zero is refused because "010" could be read as
  // ten or, in octal, as eight. Spaces and tabs around the number are passed over, but a line feed
  // is not, and "5, 5" is refused even though both numbers agree.
  const Case cases[] = {
      {"0", Form::Valid, 0},           {"16", Form::Valid, 16},          {"49152", Form::Valid, 49152},
      {" \t42\t ", Form::Valid, 42},   {"4294967295", Form::Valid, 4294967295u},
      {"4294967296", Form::TooLarge, 0}, {"99999999999999999999", Form::TooLarge, 0},
      {"010", Form::Malformed, 0},     {"00", Form::Malformed, 0},       {"0x10", Form::Malformed, 0},
      {"0X10", Form::Malformed, 0},    {"-1", Form::Malformed, 0},       {"+5", Form::Malformed, 0},
      {"1 2", Form::Malformed, 0},     {"1\t2", Form::Malformed, 0},     {"12abc", Form::Malformed, 0},
      {"abc", Form::Malformed, 0},     {"", Form::Malformed, 0},         {"  ", Form::Malformed, 0},
      {"5, 5", Form::Malformed, 0},    {"1e3", Form::Malformed, 0},      {"\n5", Form::Malformed, 0},
  };
  for (const Case& c : cases) {
    const ContentLength got = parseContentLength(c.text);
    // The cast makes a failure print the forms as plain numbers.
    EXPECT_EQ(static_cast<int>(got.form), static_cast<int>(c.form)) << '"' << c.text << '"';
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
  }
  // A null pointer stands for a request without the header and means a valid length of 0, unlike
  // the empty text in the table, which is malformed.
  const ContentLength none = parseContentLength(nullptr);
  EXPECT_EQ(static_cast<int>(none.form), static_cast<int>(Form::Valid));
  EXPECT_EQ(none.value, 0u);
}

// Leading blanks and a sign are accepted and reading stops at the first character that is no
// digit, so "0x10" gives 0. A text without a number also gives 0, and one too large for an int
// stops at 2147483647 instead of wrapping.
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

// Runs nextHeaderLine over a writable copy of the text until it reports no further line. The names
// and values are copied into strings, so the result does not depend on the buffer, which ends with
// this function.
std::vector<std::pair<std::string, std::string>> allLines(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  // The parser gets a pointer and no length, so the terminator is what tells it where the text
  // stops.
  buffer.push_back('\0');
  std::vector<std::pair<std::string, std::string>> lines;
  char* cursor = buffer.data();
  HeaderLine line{};
  while (nextHeaderLine(&cursor, &line)) lines.emplace_back(line.name, line.value);
  return lines;
}

TEST(HeaderLines, SplitAtTheFirstColonWithLeadingSpacesSkipped) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // A repeated name stays as separate lines in their order, and the blank line at the end adds
  // none.
  EXPECT_EQ(allLines("Content-type: text/plain\r\nX-Thing:value\nX-Thing:   value\r\n\r\n"),
            (Lines{{"Content-type", "text/plain"}, {"X-Thing", "value"}, {"X-Thing", "value"}}));
  // Spaces after the colon are skipped but a tab is not: it stays as the first character of the
  // value.
  EXPECT_EQ(allLines("X:\tvalue\n"), (Lines{{"X", "\tvalue"}}));
  // A space before the colon stays part of the name, so this name differs from "Content-Type".
  EXPECT_EQ(allLines("Content-Type : text/plain\n"), (Lines{{"Content-Type ", "text/plain"}}));
  // A line without a colon is passed over and reading goes on with the next one; later colons
  // belong to the value.
  EXPECT_EQ(allLines("stray text\nA: b: c\n"), (Lines{{"A", "b: c"}}));
  // The last piece has a colon but no line feed, so it does not count as a line.
  EXPECT_EQ(allLines("A: 1\nB: not a line"), (Lines{{"A", "1"}}));
  EXPECT_EQ(allLines(""), Lines{});
}

TEST(VariableEntry, IsNameEqualsTheWholeValue) {
  // Returns a copy, because the entry's owner goes out of scope when the lambda returns.
  auto entry = [](const char* name, std::initializer_list<std::string_view> parts) {
    base::OwnedText text = makeVariableEntry(name, parts);
    return std::string(text.get());
  };
  EXPECT_EQ(entry("HTTP_COOKIE", {""}), "HTTP_COOKIE=");
  EXPECT_EQ(entry("A", {"b=c"}), "A=b=c");
  // Long enough that a value cut to a smaller fixed buffer would fail the comparison.
  std::string longValue(12000, 'q');
  EXPECT_EQ(entry("QUERY_STRING", {longValue}), "QUERY_STRING=" + longValue);
  // The parts are joined without a separator: the question mark is a part of its own, and it stays
  // when the query after it is empty.
  EXPECT_EQ(entry("REQUEST_URI", {"/a%20b", "?", longValue}), "REQUEST_URI=/a%20b?" + longValue);
  EXPECT_EQ(entry("REQUEST_URI", {"/x", "?", ""}), "REQUEST_URI=/x?");
}

TEST(HeaderKey, IsTheRestOfTheNameWithDashesInLowerCase) {
  char key[kHeaderKeyRoom];
  ASSERT_TRUE(headerKeyOf("X_FORWARDED_FOR", key, sizeof key));
  EXPECT_STREQ(key, "x-forwarded-for");
  // The key needs 601 bytes with its terminator, so kHeaderKeyRoom must not drop below that.
  std::string longName(600, 'A');
  ASSERT_TRUE(headerKeyOf(longName.c_str(), key, sizeof key));
  EXPECT_EQ(std::string(key), std::string(600, 'a'));
  EXPECT_FALSE(headerKeyOf("", key, sizeof key));
  // "ABCD" needs five bytes with its terminator; with four the call fails instead of giving a
  // shortened key.
  EXPECT_FALSE(headerKeyOf("ABCD", key, 4));
  EXPECT_TRUE(hasHttpPrefix("Http_host"));
  EXPECT_TRUE(hasHttpPrefix("http_"));
  // The prefix ignores case but must end in an underscore, and a text shorter than the prefix does
  // not match.
  EXPECT_FALSE(hasHttpPrefix("http-host"));
  EXPECT_FALSE(hasHttpPrefix("htt"));
}

// The rules match those for whole header lines: spaces are skipped after the colon, while a tab,
// or a space before the colon, is kept. A lone colon still splits, into an empty name and an empty
// value.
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
    // Without a colon the contents of the field are not part of the contract, so they are not
    // compared.
    if (!c.split) continue;
    EXPECT_EQ(field.name, c.name) << c.line;
    EXPECT_EQ(field.value, c.value) << c.line;
  }
}

}  // namespace

namespace {

// The entries addHeaderVariables appends after `before`, for header fields given in order.
std::vector<std::string> headerVariables(std::vector<RequestHeader> fields, std::vector<std::string> before = {}) {
  // One slot for each entry already there, one for each field, and a null at the end. Joined or
  // dropped fields leave spare slots, which stay null.
  std::vector<char*> list(before.size() + fields.size() + 1, nullptr);
  // These slots point into the strings of `before`, which keep ownership, so they must not be
  // released below.
  for (size_t i = 0; i < before.size(); ++i) list[i] = before[i].data();
  int used = static_cast<int>(before.size());
  EXPECT_TRUE(addHeaderVariables(RequestHeaders{fields.data(), fields.size()}, list.data(), used));
  std::vector<std::string> added;
  // The call has moved `used` past its own entries. Those from the old count onward were allocated
  // by it, so they are copied and then released here.
  for (int i = static_cast<int>(before.size()); i < used; ++i) {
    added.emplace_back(list[i]);
    base::releaseAllocation(list[i]);
  }
  return added;
}

}  // namespace

TEST(HeaderVariables, EveryHeaderOnceAsHttpNameHostFirst) {
  using Entries = std::vector<std::string>;
  // Traced: host moves to the front, and both x-anything fields join at the place of the first,
  // giving "1, 2". The cookie fields add nothing because HTTP_COOKIE is already in the list. No
  // entry comes from proxy in either case, from names with an underscore or a dot, or from
  // content-type and content-length. An empty value still gives "HTTP_DNT=".
  EXPECT_EQ(headerVariables({{"x-anything", "1"},
                             {"host", "example.org"},
                             {"accept-language", "en"},
                             {"X-Anything", "2"},
                             {"accept-language", "fr"},
                             {"proxy", "http://evil:8080"},
                             {"Proxy", "again"},
                             {"cookie", "a=1"},
                             {"cookie", "b=2"},
                             {"x_anything", "forged"},
                             {"x.dot", "odd"},
                             {"content-type", "text/plain"},
                             {"content-length", "5"},
                             {"dnt", ""}},
                            {"HTTP_COOKIE=a=1; b=2"}),
            (Entries{"HTTP_HOST=example.org", "HTTP_X_ANYTHING=1, 2", "HTTP_ACCEPT_LANGUAGE=en, fr", "HTTP_DNT="}));
  // Nothing before them: a table without the header's own row sends it here, joined.
  EXPECT_EQ(headerVariables({{"cookie", "a=1"}, {"Cookie", "b=2"}}), (Entries{"HTTP_COOKIE=a=1; b=2"}));
  EXPECT_EQ(headerVariables({}), Entries{});
  // An existing entry blocks a header when its whole name matches; one letter more or less, as in
  // HTTP_HOSTX and HTTP_HOS, does not.
  EXPECT_EQ(headerVariables({{"Host", "h"}}, {"HTTP_HOSTX=1", "HTTP_HOS=2"}), (Entries{"HTTP_HOST=h"}));
}

TEST(HeaderVariables, OneHeaderEntryJoinsItsFields) {
  const RequestHeader fields[] = {{"Accept", "a"}, {"other", "x"}, {"accept", "b"}};
  // The key is in lower case while the fields may be in any: "Accept" and "accept" both match and
  // join in their order.
  HeaderEntry joined = makeHeaderEntry("HTTP_ACCEPT", RequestHeaders{fields, 3}, "accept");
  ASSERT_TRUE(joined.present);
  ASSERT_TRUE(joined.entry);
  EXPECT_STREQ(joined.entry.get(), "HTTP_ACCEPT=a, b");
  HeaderEntry absent = makeHeaderEntry("HTTP_REFERER", RequestHeaders{fields, 3}, "referer");
  EXPECT_FALSE(absent.present);
  EXPECT_FALSE(absent.entry);
}

TEST(DocumentRoot, PathsUnderTheApplicationsRoot) {
  struct Case {
    const char* path;
    const char* hostRoot;
    const char* applicationRoot;
    const char* entry;
  } cases[] = {
      {"Z:/srv/www/index.php", "Z:/srv/www", "/srv/www", "V=/srv/www/index.php"},
      {"z:\\SRV\\www\\blog\\a.php", "Z:/srv/www", "/srv/www/", "V=/srv/www/blog/a.php"},
      {"Z:/srv/www", "Z:/srv/www/", "/var/www", "V=/var/www"},
      {"Z:/a.php", "Z:/", "/", "V=/a.php"},
      {"Z:/", "Z:/", "/", "V=/"},
      {"Z:/srv/www2/a.php", "Z:/srv/www", "/srv/www", "V=Z:/srv/www2/a.php"},
      {"D:\\other\\a.php", "Z:/srv/www", "/srv/www", "V=D:\\other\\a.php"},
      {"Z:/srv/www/a.php", "", "/srv/www", "V=Z:/srv/www/a.php"},
  };
  for (const Case& c : cases) {
    base::OwnedText entry = translatedPathEntry("V", c.path, c.hostRoot, c.applicationRoot);
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry.get(), c.entry) << c.path << " under " << c.hostRoot;
  }
  EXPECT_EQ(applicationRootOf("/srv/www/"), "/srv/www");
  EXPECT_EQ(applicationRootOf("/srv/www"), "/srv/www");
  // The slash at the end is dropped except here, where it is the whole root.
  EXPECT_EQ(applicationRootOf("/"), "/");
}
