// The application's header block end to end: nshttpd.exe with fastcgi.dll, a pool of
// fault_app.exe answering with the header block each request names (head=NAME). A block up to
// 64 KiB reaches the client whole; an answer with no usable block gets the host's 502, never the
// application's bytes, with one log line saying why and its count among the pool's failures.
#include <gtest/gtest.h>

#include <string>

#include "tests/appmgr/json_check.h"
#include "tests/e2e/e2e_support.h"

namespace {

constexpr char kStatusUri[] = "/fcgi-status";

struct HeadCase {
  const char* head;    // the answer fault_app writes
  int status;
  const char* logged;  // the cause in the request's log line; null for an answer served
};

const HeadCase kCases[] = {
    {"csp3k", 200, nullptr},
    {"60k", 200, nullptr},
    {"70k", 502, "the application's header block does not end within 65536 bytes"},
    {"unterminated", 502, "the application's answer has no header block ended by a blank line"},
    {"none", 502, "the application's answer has no header block ended by a blank line"},
    {"nocolon", 502, "a line of the application's header block is not \"Name: value\""},
    {"empty", 502, "the application's answer is empty: no output before its end-request record"},
    {"end-only", 502, "the application's answer is empty: no output before its end-request record"},
    {"status-abc", 502, "the application's status is not three digits from 100 to 999"},
    {"status-99", 502, "the application's status is not three digits from 100 to 999"},
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

class EndToEndHeaderBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.registry.ok());
    site.registry.setString("head.fcgi", "AppPath", fcgitest::programFolder() + "\\fault_app.exe");
    site.registry.setString("head.fcgi", "BindPath", e2e::uniqueBindPath("head"));
    site.registry.setDword("head.fcgi", "StartServers", 1);
    site.registry.setDword("head.fcgi", "MaxServers", 2);
    ASSERT_TRUE(site.docroot.write("head.fcgi", ""));
    ASSERT_TRUE(site.start({"--status", kStatusUri})) << site.diagnostics();
  }

  // The pool's figures on the JSON status page; null values when the page is not whole JSON.
  json::Value poolFigures() const {
    json::Value status;
    if (!json::parse(site.get(std::string(kStatusUri) + "?json").body, status)) return {};
    for (const json::Value& a : status["applications"].items)
      if (a["name"].text == "head.fcgi") return a;
    return {};
  }

  e2e::Site site;
};

// What a served answer must have brought: its header lines whole, then its body.
void expectServedWhole(const HeadCase& c, const fcgitest::HttpResponse& r) {
  const std::string head = c.head;
  if (head == "csp3k") {
    ASSERT_NE(r.header("content-security-policy"), nullptr) << r.raw.substr(0, 300);
    EXPECT_EQ(*r.header("content-security-policy"), "default-src 'self'" + std::string(3000, 'x'));
    EXPECT_EQ(r.body, "csp");
    return;
  }
  // 60 KiB in all: the content type, 29 lines of 2 KB and a last shorter one.
  size_t filled = 0, fillBytes = 0;
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("x-fill-", 0) != 0) continue;
    ++filled;
    fillBytes += name.size() + 2 + value.size() + 2;
  }
  EXPECT_EQ(filled, 30u);
  EXPECT_EQ(fillBytes + std::string("Content-type: text/plain\r\n\r\n").size(), 60u * 1024);
  EXPECT_EQ(r.body, "big head");
}

TEST_F(EndToEndHeaderBlock, EachAnswerGetsItsStatusItsLogLineAndItsCount) {
  size_t served = 0, failed = 0;
  for (const HeadCase& c : kCases) {
    SCOPED_TRACE(c.head);
    const std::string target = std::string("/head.fcgi?head=") + c.head;
    const fcgitest::HttpResponse r = site.get(target);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300) << site.diagnostics();
    // Whatever the application wrote, the client's answer starts with a status line.
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << r.raw.substr(0, 300);
    if (c.logged) {
      ++failed;
      EXPECT_EQ(r.body, "502 Bad Gateway\n");
      const std::string line = "\"GET " + target + " HTTP/1.1\" failed (other, 502): " + c.logged;
      EXPECT_TRUE(e2e::waitUntil([&] { return occurrences(site.serverErrors(), line) == 1; }, 30000))
          << line << "\n" << site.diagnostics();
    } else {
      ++served;
      expectServedWhole(c, r);
    }
  }
  // A request is counted once its answer is sent, which the client may see first.
  json::Value pool;
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        pool = poolFigures();
        return pool["requests_served"].number + pool["failed_other"].number == static_cast<double>(served + failed);
      },
      30000))
      << site.diagnostics();
  EXPECT_EQ(pool["requests_served"].number, static_cast<double>(served));
  EXPECT_EQ(pool["failed_other"].number, static_cast<double>(failed));
  for (const char* other : {"failed_connect", "failed_time_limit", "failed_busy", "failed_client_gone",
                            "failed_crash_loop_wait", "failed_body_too_large"})
    EXPECT_EQ(pool[other].number, 0) << other;
  // The failures cost the pool nothing: it serves the next request.
  const fcgitest::HttpResponse after = site.get("/head.fcgi?after");
  EXPECT_EQ(after.status, 200) << site.diagnostics();
  EXPECT_EQ(after.body, "query=after body=0\n");
}

}  // namespace
