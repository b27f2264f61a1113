// The host's request reader and response framing, as tables of bytes in and decisions out.
#include "host/http_parser.h"

#include <gtest/gtest.h>

#include <set>

namespace nshost {
namespace {

// Checks the host's HTTP decisions without a socket or a server: requests and options go in as
// strings, and the results are compared with fixed expectations. Most tests walk a table whose
// rows carry their own source line, so that a failing row can be found from the message. The tests
// follow a request's path: finding the end of the head, parsing it, decoding a chunked body,
// turning the target into a file path, then planning the response head and framing. Command-line
// parsing and the body time limit come last. The two incremental readers are also fed in
// single-byte steps, because their result must not depend on how the bytes were split up.
struct HeadCase {
  // Filled with __LINE__, so the failure message points at the row and not at the shared loop
  // below the table.
  int line;
  std::string bytes;
  // 0 means the head is accepted; any other value is the HTTP status the parser chose for refusing
  // it.
  int status;
};

// Only the status is compared here; the parsed fields have their own tests below. A row that
// expects an error should break one rule at a time, or it no longer shows which check refused it.
TEST(RequestHead, StatusForEachForm) {
  // A header value as long as the whole head limit. The parser must still accept it, since the
  // size check belongs to whoever collects the bytes.
  const std::string big(kMaxHeadBytes, 'a');
  // Some neighbouring rows fix which check wins. A length together with chunked is 400 in either
  // order, but an unsupported coding beside a length is 501. Repeated lengths pass when they agree
  // ("5, 5") and fail when they differ ("5, 6") or when one has a leading zero ("10, 010").
  // 4294967295 is the largest length accepted; one more is 413, and so is a number too long for 64
  // bits, which must not wrap round to a small one.
  const HeadCase cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {__LINE__, "GET / HTTP/1.0\r\n\r\n", 0},
      {__LINE__, "GET / HTTP/1.1\nHost: h\n\n", 0},
      {__LINE__, "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {__LINE__, "get /x HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {__LINE__, "GET http://example.com/a?b HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {__LINE__, "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 0},
      // An HTTP/1.1 request names its site.
      {__LINE__, "GET / HTTP/1.1\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400},
      {__LINE__, "GARBAGE\r\n\r\n", 400},
      {__LINE__, "GET /\r\n\r\n", 400},
      {__LINE__, "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1 \r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1 x\r\n\r\n", 400},
      {__LINE__, "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/2.0\r\n\r\n", 505},
      {__LINE__, "GET / HTTP/11\r\n\r\n", 400},
      {__LINE__, "GET / FOO/1.1\r\n\r\n", 400},
      {__LINE__, "GET / http/1.1\r\n\r\n", 400},
      {__LINE__, "GET x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\n: empty name\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nName : x\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n folded\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {__LINE__, std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 27), 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // Control characters in a value, all but the tab; bytes above 0x7F are the value's own.
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\x1b[31m\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\x0b b\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\r\n\r\n", 0},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xe9 \xc3\xa9\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTRANSFER-ENCODING: identity\r\nContent-Length: 0\r\n\r\n", 501},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 010\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10, 010\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4294967295\r\n\r\n", 0},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4294967296\r\n\r\n", 413},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", 0},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", 417},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n", 0},  // size is the reader's limit
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run reports each failing row.
  for (const HeadCase& c : cases) EXPECT_EQ(parseRequestHead(c.bytes).status, c.status) << "line " << c.line;
}

// Follows one request through normalization: names match in any case, blanks and tabs around
// values go, and repeated fields are merged in order of arrival.
TEST(RequestHead, FieldsOfAGoodRequest) {
  // X-Multi and Cookie each come twice in different letter case, to show that the merge ignores
  // case. The bytes after the blank line belong to the body and must not leak into the last
  // header.
  ParsedRequest parsed = parseRequestHead(
      "POST /a%20b/c.fcgi/extra?x=1&y=%41 HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "X-Multi: one\r\n"
      "Cookie: a=1\r\n"
      "x-multi:two  \r\n"
      "COOKIE:b=2\r\n"
      "Content-Type:\t text/plain \r\n"
      "Empty:\r\n"
      "Content-Length: 7\r\n"
      "\r\n"
      "body...");
  // ASSERT, because the fields below mean nothing if the head was refused, and the header lookups
  // are dereferenced without a check.
  ASSERT_EQ(parsed.status, 0);
  const RequestHead& h = parsed.head;
  EXPECT_EQ(h.method, "POST");
  // The path stays percent-encoded at this stage; decodeRequestPath does the decoding later. Only
  // the query has been cut off.
  EXPECT_EQ(h.uri, "/a%20b/c.fcgi/extra");
  EXPECT_TRUE(h.hasQuery);
  EXPECT_EQ(h.query, "x=1&y=%41");
  EXPECT_EQ(h.protocol, "HTTP/1.1");
  // The request line is kept as received, query and escapes included, but without its line ending.
  EXPECT_EQ(h.requestLine, "POST /a%20b/c.fcgi/extra?x=1&y=%41 HTTP/1.1");
  EXPECT_EQ(*h.header("host"), "localhost");
  EXPECT_EQ(*h.header("x-multi"), "one, two");
  // Cookies are joined with "; " and not with the ", " used for other repeated fields, because a
  // semicolon is what separates pairs inside a Cookie header.
  EXPECT_EQ(*h.header("cookie"), "a=1; b=2");
  EXPECT_EQ(*h.header("content-type"), "text/plain");
  // A field with no value is present and empty, which is not the same as a missing field.
  EXPECT_EQ(*h.header("empty"), "");
  EXPECT_EQ(*h.header("content-length"), "7");
  EXPECT_TRUE(h.hasContentLength);
  EXPECT_EQ(h.contentLength, 7u);
  EXPECT_TRUE(h.clientKeepAlive);
  EXPECT_FALSE(h.expectContinue);
}

// The target splits at the first question mark, so "/p?a=b?c" gives the query "a=b?c". A fragment
// is dropped, and an absolute URL loses its scheme and host, in either letter case; with no path
// left it becomes "/".
TEST(RequestHead, QueryAndTargetForms) {
  struct Case {
    int line;
    const char* target;
    const char* uri;
    // Kept apart from the query text because "/p?" and "/p" both have an empty query, yet only the
    // first has a question mark.
    bool hasQuery;
    const char* query;
  } cases[] = {
      {__LINE__, "/", "/", false, ""},
      {__LINE__, "/p?", "/p", true, ""},
      {__LINE__, "/p?a=b?c", "/p", true, "a=b?c"},
      {__LINE__, "/p#frag", "/p", false, ""},
      {__LINE__, "http://host:8080/x/y?q", "/x/y", true, "q"},
      {__LINE__, "HTTP://host", "/", false, ""},
  };
  for (const Case& c : cases) {
    ParsedRequest parsed = parseRequestHead(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(parsed.status, 0) << "line " << c.line;
    EXPECT_EQ(parsed.head.uri, c.uri) << "line " << c.line;
    EXPECT_EQ(parsed.head.hasQuery, c.hasQuery) << "line " << c.line;
    EXPECT_EQ(parsed.head.query, c.query) << "line " << c.line;
  }
}

// HTTP/1.1 stays open unless the client says close; HTTP/1.0 closes unless it says keep-alive.
// Connection is read as a list of tokens in any letter case, and close wins when both appear. An
// Expect: 100-continue from an HTTP/1.0 client is accepted but leaves the flag off, as that
// version has no interim responses.
TEST(RequestHead, KeepAliveAndExpectation) {
  struct Case {
    int line;
    const char* head;
    bool keepAlive;
    bool expectContinue;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, false},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", false, false},
      {__LINE__, "GET / HTTP/1.0\r\n\r\n", false, false},
      {__LINE__, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {__LINE__, "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, false},
      {__LINE__, "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true, true},
      {__LINE__, "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    ParsedRequest parsed = parseRequestHead(c.head);
    ASSERT_EQ(parsed.status, 0) << "line " << c.line;
    EXPECT_EQ(parsed.head.clientKeepAlive, c.keepAlive) << "line " << c.line;
    EXPECT_EQ(parsed.head.expectContinue, c.expectContinue) << "line " << c.line;
  }
}

// The end is the offset just past the blank line, counted from the start of the buffer, so skipped
// leading blank lines are included: "\r\n\r\n" (4) + request line (14) + "\r\n\r\n" (4) = 22. Bare
// LF and CRLF may be mixed. Blank lines alone do not end a head, because no request line has come
// yet.
TEST(RequestHead, EndOfHead) {
  struct Case {
    int line;
    const char* bytes;
    // An offset into bytes, or kHeadIncomplete when more input is needed.
    size_t end;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\n\r\nrest", 18},
      {__LINE__, "GET / HTTP/1.1\n\nrest", 16},
      {__LINE__, "GET / HTTP/1.1\r\nX: a\r\r\n\r\n", 25},
      {__LINE__, "\r\n\nGET / HTTP/1.1\r\n\n", 20},
      {__LINE__, "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n", kHeadIncomplete},
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n\r", kHeadIncomplete},
      {__LINE__, "\r\n\r\n", kHeadIncomplete},
      {__LINE__, "", kHeadIncomplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findHeadEnd(c.bytes), c.end) << "line " << c.line;
    // Collected a byte at a time, the head ends at the same place, found as soon as it is there.
    std::string bytes = c.bytes;
    // One finder serves the whole row, and each call gets the full prefix from the first byte, not
    // just the new byte. A fresh finder per row keeps one row's progress out of the next.
    HeadEndFinder finder;
    size_t found = kHeadIncomplete;
    size_t length = 0;
    while (found == kHeadIncomplete && length < bytes.size()) found = finder.find(std::string_view(bytes).substr(0, ++length));
    EXPECT_EQ(found, c.end) << "line " << c.line;
    if (found != kHeadIncomplete) {
      // The end must be reported by the very call that supplies its last byte. In the first row
      // that is the 18th call, so "rest" is never offered; a finder that needed one byte more
      // would leave a client waiting.
      EXPECT_EQ(length, found) << "line " << c.line;
    }
  }
}

// Each row is decoded twice, in one call and then byte by byte, and both runs must agree on status
// and body. Data decoded before an error stays in the body: "5\r\nhelloX\r\n" is Bad but has
// already delivered "hello".
TEST(ChunkedBody, DecodedWholeOrRefused) {
  using Status = ChunkedBodyDecoder::Status;
  // One byte over the line limit and with no line ending, so the decoder has to give up on length
  // alone instead of waiting for the newline. The digits are zeros, so the size itself is not what
  // gets refused.
  const std::string longLine(ChunkedBodyDecoder::kMaxChunkLineBytes + 1, '0');
  struct Case {
    int line;
    std::string bytes;
    Status status;
    std::string body;
    // Bytes after the final chunk are left for the next request: in the first row 3 + 7 + 3 + 2 =
    // 15 are used and "NEXT" remains. The last two rows bracket the size limit: hex 400000 is
    // 4194304 bytes and is allowed, while 400001 is TooLarge as soon as its size line ends, before
    // any data arrives.
    size_t used;  // of the bytes, once the status is reached
  } cases[] = {
      {__LINE__, "5\r\nhello\r\n0\r\n\r\nNEXT", Status::Done, "hello", 15},
      {__LINE__, "5\nhello\n0\n\n", Status::Done, "hello", 11},
      {__LINE__, "3;name=value\r\nabc\r\n1A \r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", Status::Done,
       "abc" + std::string(26, 'z'), 57},
      {__LINE__, "0\r\nTrailer: x\r\nMore: y\r\n\r\n", Status::Done, "", 26},
      {__LINE__, "0\r\n\r\n", Status::Done, "", 5},
      {__LINE__, "5\r\nhel", Status::NeedMore, "hel", 6},
      {__LINE__, "5\r\nhello\r\n0\r\n", Status::NeedMore, "hello", 13},
      {__LINE__, "x\r\n", Status::Bad, "", 3},
      {__LINE__, "\r\n", Status::Bad, "", 2},
      {__LINE__, "5 x\r\n", Status::Bad, "", 5},
      {__LINE__, "-5\r\n", Status::Bad, "", 4},
      {__LINE__, "5\r\nhelloX\r\n", Status::Bad, "hello", 11},
      {__LINE__, "1000000000000000\r\n", Status::Bad, "", 18},
      {__LINE__, longLine, Status::Bad, "", 0},
      {__LINE__, "400001\r\n", Status::TooLarge, "", 8},
      {__LINE__, "400000\r\n", Status::NeedMore, "", 8},
  };
  for (const Case& c : cases) {
    ChunkedBodyDecoder whole;
    std::string body;
    // feed appends to the body and returns how many bytes it took, which may be fewer than it was
    // given.
    size_t used = whole.feed(c.bytes, body);
    EXPECT_EQ(whole.status(), c.status) << "line " << c.line;
    EXPECT_EQ(body, c.body) << "line " << c.line;
    EXPECT_EQ(used, c.used) << "line " << c.line;
    // Fed a byte at a time, it stops at the same byte with the same body.
    ChunkedBodyDecoder bytewise;
    std::string pieces;
    size_t taken = 0;
    // Stops as soon as the status leaves NeedMore, since a finished or failed decoder gets no more
    // input. Each feed must take its byte or change the status, or this loop would not end.
    while (taken < c.bytes.size() && bytewise.status() == Status::NeedMore)
      taken += bytewise.feed(std::string_view(c.bytes).substr(taken, 1), pieces);
    EXPECT_EQ(bytewise.status(), c.status) << "line " << c.line;
    EXPECT_EQ(pieces, c.body) << "line " << c.line;
    // The overlong line is left out of this check: given whole it is refused with 0 bytes used,
    // but byte by byte the earlier digits were already taken before the limit was passed.
    if (c.status != Status::Bad || c.used > 0) {
      EXPECT_EQ(taken, c.used) << "line " << c.line;
    }
  }
}

// A ".." segment is refused even where it would stay inside the root, as in "/a/..", and also when
// spelled "%2e%2e", so the check has to see the decoded form. Dots within a longer name
// ("/a..b/..c") and a single "." segment pass unchanged. A plus sign stays a plus, because it
// stands for a space only in form data.
TEST(RequestPath, DecodingAndRefusals) {
  struct Case {
    int line;
    const char* raw;
    int status;
    const char* decoded;
  } cases[] = {
      {__LINE__, "/", 0, "/"},
      {__LINE__, "/a%20b/c", 0, "/a b/c"},
      {__LINE__, "/%41%62", 0, "/Ab"},
      {__LINE__, "/a+b", 0, "/a+b"},
      {__LINE__, "/./a", 0, "/./a"},
      {__LINE__, "/a..b/..c", 0, "/a..b/..c"},
      {__LINE__, "/..", 400, ""},
      {__LINE__, "/../etc", 400, ""},
      {__LINE__, "/a/../../etc", 400, ""},
      {__LINE__, "/a/..", 400, ""},
      {__LINE__, "/%2e%2e/etc", 400, ""},
      {__LINE__, "/.%2E/etc", 400, ""},
      {__LINE__, "/a%2f..%2fb", 400, ""},
      {__LINE__, "/a%00b", 400, ""},
      {__LINE__, "/a%5cb", 400, ""},
      {__LINE__, "/a\\b", 400, ""},
      {__LINE__, "/%zz", 400, ""},
      {__LINE__, "/%4", 400, ""},
      {__LINE__, "/%", 400, ""},
      {__LINE__, "a", 400, ""},
      {__LINE__, "", 400, ""},
  };
  for (const Case& c : cases) {
    DecodedPath decoded = decodeRequestPath(c.raw);
    EXPECT_EQ(decoded.status, c.status) << "line " << c.line;
    // Refused rows have no decoded path to compare; the empty string in them only fills the
    // column.
    if (c.status == 0) {
      EXPECT_EQ(decoded.path, c.decoded) << "line " << c.line;
    }
  }
}

// The shortest prefix that names a file becomes the path, and the rest, with its slash, becomes
// the path info. "/dir/x.fcgi/inner" therefore stops at x.fcgi although the longer name is in the
// set too. When no prefix matches, the whole path is returned and the path info is empty.
TEST(RequestPath, PathInfoFollowsTheFirstExistingFile) {
  const std::set<std::string> files = {"D:/root/app.fcgi", "D:/root/dir/x.fcgi", "D:/root/dir/x.fcgi/inner"};
  // Stands in for the file system. It compares exact strings, so "D:/root//app.fcgi" is not found:
  // the double slash is kept, not collapsed.
  auto isFile = [&](const std::string& p) { return files.count(p) > 0; };
  struct Case {
    int line;
    const char* decoded;
    const char* path;
    const char* pathInfo;
  } cases[] = {
      {__LINE__, "/app.fcgi", "D:/root/app.fcgi", ""},
      {__LINE__, "/app.fcgi/a/b", "D:/root/app.fcgi", "/a/b"},
      {__LINE__, "/app.fcgi/", "D:/root/app.fcgi", "/"},
      {__LINE__, "/dir/x.fcgi/inner", "D:/root/dir/x.fcgi", "/inner"},
      {__LINE__, "/missing.fcgi/a", "D:/root/missing.fcgi/a", ""},
      {__LINE__, "/dir/", "D:/root/dir/", ""},
      {__LINE__, "/", "D:/root/", ""},
      {__LINE__, "//app.fcgi", "D:/root//app.fcgi", ""},
  };
  for (const Case& c : cases) {
    // The root has no trailing slash and the decoded path begins with one, so the two are simply
    // joined.
    TranslatedPath t = splitPathInfo("D:/root", c.decoded, isFile);
    EXPECT_EQ(t.path, c.path) << "line " << c.line;
    EXPECT_EQ(t.pathInfo, c.pathInfo) << "line " << c.line;
  }
}

// Backslashes become slashes and the trailing one goes, which is the form splitPathInfo is given
// above. A drive root keeps its slash, because "Z:" alone means the current directory of that
// drive on Windows.
TEST(RequestPath, DocrootForm) {
  EXPECT_EQ(normalizeDocroot("Z:\\work\\x\\"), "Z:/work/x");
  EXPECT_EQ(normalizeDocroot("Z:/work/x"), "Z:/work/x");
  EXPECT_EQ(normalizeDocroot("Z:\\"), "Z:/");
}

// HEAD, 204 and 304 carry no body. Otherwise a readable Content-Length sets the framing; without
// one the body is chunked for HTTP/1.1 and runs until close for HTTP/1.0. An unreadable length
// such as "x" counts as absent. UntilClose forces keepAlive off even if the client asked for it,
// because closing is what marks the end of the body.
TEST(Response, FramingAndConnection) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    int line;
    int status;
    int minor;
    bool head;
    bool clientKeepAlive;
    H headers;
    // The status actually sent. Values that cannot be a final response become 502: 599 passes, 600
    // does not, and neither does the interim 100.
    int wireStatus;
    BodyFraming framing;
    bool keepAlive;
  } cases[] = {
      {__LINE__, 200, 1, false, true, {{"content-length", "5"}}, 200, BodyFraming::Length, true},
      {__LINE__, 200, 1, false, true, {{"Content-Length", " 5 "}}, 200, BodyFraming::Length, true},
      {__LINE__, 200, 1, false, true, {{"CONTENT-LENGTH", "x"}}, 200, BodyFraming::Chunked, true},
      {__LINE__, 200, 1, false, true, {}, 200, BodyFraming::Chunked, true},
      {__LINE__, 200, 1, false, false, {}, 200, BodyFraming::Chunked, false},
      {__LINE__, 200, 0, false, false, {}, 200, BodyFraming::UntilClose, false},
      {__LINE__, 200, 0, false, true, {}, 200, BodyFraming::UntilClose, false},
      {__LINE__, 200, 0, false, true, {{"content-length", "0"}}, 200, BodyFraming::Length, true},
      {__LINE__, 200, 1, true, true, {}, 200, BodyFraming::None, true},
      {__LINE__, 204, 1, false, true, {}, 204, BodyFraming::None, true},
      {__LINE__, 304, 1, false, true, {}, 304, BodyFraming::None, true},
      {__LINE__, 700, 1, false, true, {{"content-length", "1"}}, 502, BodyFraming::Length, true},
      {__LINE__, 0, 1, false, true, {}, 502, BodyFraming::Chunked, true},
      {__LINE__, 99, 1, false, true, {}, 502, BodyFraming::Chunked, true},
      {__LINE__, 100, 1, false, true, {}, 502, BodyFraming::Chunked, true},
      {__LINE__, 599, 1, false, true, {}, 599, BodyFraming::Chunked, true},
      {__LINE__, 600, 1, false, true, {}, 502, BodyFraming::Chunked, true},
  };
  for (const Case& c : cases) {
    ResponseInput input;
    input.status = c.status;
    input.requestMinorVersion = c.minor;
    input.headRequest = c.head;
    input.clientKeepAlive = c.clientKeepAlive;
    input.headers = c.headers;
    ResponsePlan plan = planResponse(input);
    EXPECT_EQ(plan.status, c.wireStatus) << "line " << c.line;
    EXPECT_EQ(plan.framing, c.framing) << "line " << c.line;
    EXPECT_EQ(plan.keepAlive, c.keepAlive) << "line " << c.line;
    // rfind from position 0 can match only at the start, so this is a prefix test. The status line
    // says HTTP/1.1 in the HTTP/1.0 rows too.
    EXPECT_EQ(plan.head.rfind("HTTP/1.1 " + std::to_string(c.wireStatus) + " ", 0), 0u) << "line " << c.line;
  }
}

// Unlike request fields, repeated response fields stay on separate lines, since Set-Cookie values
// cannot be merged. Names keep the letter case they were given.
TEST(Response, HeadLinesKeepOrderAndDropUnsafeFields) {
  ResponseInput input;
  input.status = 302;
  // Dropped fields vanish whole and are not repaired: the name with a trailing space and the value
  // with a line break leave no trace. Connection and Transfer-Encoding are left out because the
  // plan decides those itself. Of the two lengths the first wins, so 0 is sent and 9 is not.
  input.headers = {{"content-type", "text/html"},
                   {"set-cookie", "a=1"},
                   {"Location", "/x"},
                   {"set-cookie", "b=2"},
                   {"Content-Type ", "text/plain"},
                   {"X-Split", "a\r\nInjected: yes"},
                   {"Connection", "keep-alive"},
                   {"Transfer-Encoding", "chunked"},
                   {"Content-Length", "0"},
                   {"content-length", "9"}};
  ResponsePlan plan = planResponse(input);
  EXPECT_EQ(plan.head,
            "HTTP/1.1 302 Found\r\n"
            "content-type: text/html\r\n"
            "set-cookie: a=1\r\n"
            "Location: /x\r\n"
            "set-cookie: b=2\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  EXPECT_EQ(plan.contentLength, 0u);
}

TEST(Response, ReasonPhrases) {
  ResponseInput input;
  input.status = 404;
  EXPECT_EQ(planResponse(input).head.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  input.reason = "Gone\r\nFishing";
  // CR and LF are removed from the reason, so it cannot start a new header line. The trailing
  // "Tra" begins Transfer-Encoding and shows that the real headers follow directly.
  EXPECT_EQ(planResponse(input).head.substr(0, 29), "HTTP/1.1 404 GoneFishing\r\nTra");
  input.status = 700;
  // The custom reason is still set here, but it belonged to status 700; once the status is
  // replaced, the standard phrase for 502 is used.
  EXPECT_EQ(planResponse(input).head.substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n");
  // The body repeats the status and phrase with a newline: 3 + 1 + 11 + 1 = 16 bytes, matching the
  // Content-Length. Passing false adds the Connection: close line.
  EXPECT_EQ(simpleResponse(502, false),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n502 Bad Gateway\n");
  // Chunk sizes are written in lowercase hex without a prefix.
  EXPECT_EQ(chunkHeader(0x1a2b), "1a2b\r\n");
}

// Only the extension of the last path segment counts, in any letter case, so the dot in the
// directory "r.html" is ignored. A null result means there is no static type for the name; callers
// must test for it before using the string.
TEST(Response, StaticContentTypes) {
  EXPECT_STREQ(staticContentType("D:/r/index.html"), "text/html");
  EXPECT_STREQ(staticContentType("D:/r/A.PNG"), "image/png");
  EXPECT_EQ(staticContentType("D:/r/app.fcgi"), nullptr);
  EXPECT_EQ(staticContentType("D:/r.html/noext"), nullptr);
  EXPECT_EQ(staticContentType("D:/r/"), nullptr);
}

// Port, docroot and module are required unless help is asked for. Arguments are read from left to
// right, so an error before --help still fails the parse.
TEST(ServerCommandLine, Options) {
  struct Case {
    int line;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m.dll"}, true},
      {__LINE__, {"--port", "65535", "--docroot", "d", "--module", "m", "--threads", "4", "--timeout", "2",
                  "--head-timeout", "3", "--service", "S", "--authtrans", "A", "--registry-root", "K", "--exit-on-stdin-eof", "--static",
                  "--status", "/fcgi-status"}, true},
      {__LINE__, {"--docroot", "d", "--module", "m"}, false},
      {__LINE__, {"--port", "0", "--module", "m"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d"}, false},
      {__LINE__, {"--port", "65536", "--docroot", "d", "--module", "m"}, false},
      {__LINE__, {"--port", "x", "--docroot", "d", "--module", "m"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m", "--threads", "0"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m", "--head-timeout", "0"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m", "--bogus", "1"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m", "--status", "fcgi-status"}, false},
      {__LINE__, {"--port", "0", "--docroot", "d", "--module", "m", "--status", ""}, false},
      {__LINE__, {"--help"}, true},
      {__LINE__, {"-h"}, true},
      {__LINE__, {"--port", "x", "--help"}, false},  // a bad option before it still counts
  };
  for (const Case& c : cases) EXPECT_EQ(parseServerOptions(c.args).ok, c.ok) << "line " << c.line;
  // Each value in this row differs from its default, so an option that is parsed but not stored
  // shows up here.
  ServerOptions o = parseServerOptions(cases[1].args).options;
  EXPECT_EQ(o.port, 65535);
  EXPECT_EQ(o.threads, 4);
  EXPECT_EQ(o.timeoutSeconds, 2);
  EXPECT_EQ(o.headTimeoutSeconds, 3);
  EXPECT_EQ(o.service, "S");
  EXPECT_EQ(o.authtrans, "A");
  EXPECT_EQ(o.registryRoot, "K");
  EXPECT_TRUE(o.exitOnStdinEof);
  EXPECT_TRUE(o.serveStatic);
  EXPECT_EQ(o.statusUri, "/fcgi-status");
  ServerOptions d = parseServerOptions(cases[0].args).options;
  EXPECT_EQ(d.service, "FCGIServiceHandler");
  EXPECT_EQ(d.authtrans, "FCGIAuthTransHandler");
  EXPECT_EQ(d.threads, 16);
  EXPECT_EQ(d.timeoutSeconds, 30);
  EXPECT_EQ(d.headTimeoutSeconds, 5);
  EXPECT_FALSE(d.exitOnStdinEof);
  EXPECT_FALSE(d.serveStatic);
  EXPECT_EQ(d.statusUri, "") << "no status page unless asked for";
  EXPECT_FALSE(d.help);
  // Help is accepted with the required options missing, and the flag is set even when another
  // option comes first.
  EXPECT_TRUE(parseServerOptions({"--docroot", "d", "--help"}).options.help);
}

TEST(ServerCommandLine, UsageNamesEveryOptionAndTheBodyRate) {
  std::string usage = usageText();
  for (const char* option : {"--port", "--docroot", "--module", "--service", "--authtrans", "--threads",
                             "--timeout", "--head-timeout", "--registry-root", "--status", "--static", "--exit-on-stdin-eof", "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // The expected rate is built from the constant, so a usage text with a stale number fails once
  // the constant changes.
  EXPECT_NE(usage.find(std::to_string(kMinBodyBytesPerSecond / 1024) + " KiB/s"), std::string::npos) << usage;
}

// The limit is the base timeout plus the seconds the body needs at the minimum rate, rounded up to
// whole seconds. One byte over a full second's worth adds two seconds: 2 + 2 = 4, so 4000 ms. The
// last row uses the largest 64-bit length, where rounding up by adding to the length before
// dividing would wrap round to a tiny limit.
TEST(TimeLimits, BodyLimitGrowsWithTheAnnouncedLength) {
  struct Case {
    int line;
    uint64_t length;
    int timeoutSeconds;
    long long limitMs;
  } cases[] = {
      {__LINE__, 0, 30, 30000},
      {__LINE__, 1, 30, 31000},
      {__LINE__, kMinBodyBytesPerSecond, 2, 3000},
      {__LINE__, kMinBodyBytesPerSecond + 1, 2, 4000},
      {__LINE__, 10 * kMinBodyBytesPerSecond, 1, 11000},
      {__LINE__, kMaxContentLength, 3600, (3600 + 262144) * 1000LL},
      {__LINE__, ~0ull, 1, (1 + static_cast<long long>(~0ull / kMinBodyBytesPerSecond) + 1) * 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyTimeLimitMs(c.length, c.timeoutSeconds), c.limitMs) << "line " << c.line;
}

}  // namespace
}  // namespace nshost
