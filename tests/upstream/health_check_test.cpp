// The health check's question, byte for byte, and the reading of answers cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memory.h"
#include "fcgi/name_value.h"
#include "fcgi/record.h"
#include "upstream/health_check.h"

namespace {

using upstream::HealthAnswer;
using Verdict = HealthAnswer::Verdict;

// One complete FastCGI record as bytes. It uses EXPECT_TRUE since ASSERT_TRUE cannot be used in a
// function that returns a value.
std::vector<uint8_t> record(uint8_t type, uint16_t id, const std::string& content) {
  base::ByteBuffer out;
  EXPECT_TRUE(fcgi::appendRecord(out, type, id, content.data(), content.size()));
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// One encoded name-value pair. encodePair is not told the buffer's size, so name, value and their
// length bytes must fit in 512 together.
std::string pair(const std::string& name, const std::string& value) {
  uint8_t bytes[512];
  const size_t n = fcgi::encodePair(bytes, name.data(), static_cast<uint32_t>(name.size()), value.data(),
                                    static_cast<uint32_t>(value.size()));
  return std::string(reinterpret_cast<char*>(bytes), n);
}

// Feeds `bytes` cut after every `step` bytes; the verdict at the end.
Verdict feedInSteps(HealthAnswer& answer, const std::vector<uint8_t>& bytes, size_t step) {
  // Stays NeedMore when `bytes` is empty. Later pieces are fed even after a verdict, and the last
  // one returned counts.
  Verdict verdict = Verdict::NeedMore;
  for (size_t at = 0; at < bytes.size(); at += step)
    verdict = answer.feed(bytes.data() + at, std::min(step, bytes.size() - at));
  return verdict;
}

TEST(HealthCheck, TheQuestionAsksMaxConns) {
  base::ByteBuffer question;
  ASSERT_TRUE(upstream::appendHealthQuestion(question));
  // The eight header bytes are version 1, type 9, request id 0, content length 16, no padding and
  // a reserved zero. The content is name length 14, value length 0 and the 14 letters: 2 + 14 =
  // 16.
  const std::vector<uint8_t> expected = {1, 9, 0, 0, 0, 16, 0, 0, 14, 0, 'F', 'C', 'G', 'I', '_', 'M', 'A', 'X',
                                         '_', 'C', 'O', 'N', 'N', 'S'};
  EXPECT_EQ(std::vector<uint8_t>(question.data(), question.data() + question.size()), expected);
}

TEST(HealthCheck, AnAnswerIsReadWhereverItIsCut) {
  const auto bytes = record(fcgi::kGetValuesResult, 0, pair("FCGI_MPXS_CONNS", "0") + pair("FCGI_MAX_CONNS", "12"));
  // Step 1 cuts after every byte, inside the header, the lengths and the digits; the last step
  // feeds the whole record at once.
  for (size_t step = 1; step <= bytes.size(); ++step) {
    SCOPED_TRACE(step);
    HealthAnswer answer;
    EXPECT_EQ(feedInSteps(answer, bytes, step), Verdict::Answered);
    EXPECT_EQ(answer.maxConnections(), 12u);
  }
}

// One row of the table below; `line` is its source line, which a failed check prints to show the
// row.
struct AnswerCase {
  int line;
  std::vector<uint8_t> bytes;
  Verdict verdict;
  uint32_t maxConnections;
};

TEST(HealthCheck, WhatCountsAsAnAnswer) {
  // A server that answers at all is alive, so a missing, empty, negative or ten-digit maximum
  // still gives Answered, with 0 for no limit known. A wrong record type, a request id other than
  // 0 or version 2 is Broken. So is the pair that claims 14 + 5 bytes but brings 8. Half a header
  // is only NeedMore.
  const AnswerCase cases[] = {
      {__LINE__, record(fcgi::kGetValuesResult, 0, ""), Verdict::Answered, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", "")), Verdict::Answered, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", "-1")), Verdict::Answered, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", "1234567890")), Verdict::Answered, 0},
      {__LINE__, record(fcgi::kUnknownType, 0, std::string(8, '\0')), Verdict::Answered, 0},
      {__LINE__, record(fcgi::kStdout, 1, "Status: 200\r\n\r\n"), Verdict::Broken, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 1, ""), Verdict::Broken, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 0, std::string("\x0e\x05" "FCGI_MAX", 10)), Verdict::Broken, 0},
      {__LINE__, record(fcgi::kGetValuesResult, 0, "").size() ? std::vector<uint8_t>{2, 10, 0, 0, 0, 0, 0, 0}
                                                              : std::vector<uint8_t>{},
       Verdict::Broken, 0},
      {__LINE__, std::vector<uint8_t>{1, 10, 0, 0}, Verdict::NeedMore, 0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.line);
    HealthAnswer answer;
    EXPECT_EQ(answer.feed(c.bytes.data(), c.bytes.size()), c.verdict);
    EXPECT_EQ(answer.maxConnections(), c.maxConnections);
  }
}

TEST(HealthCheck, NothingAfterTheVerdictChangesIt) {
  HealthAnswer answer;
  const auto bytes = record(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", "3"));
  ASSERT_EQ(answer.feed(bytes.data(), bytes.size()), Verdict::Answered);
  // Fed to a fresh HealthAnswer this record would be Broken, as the table above shows; here the
  // first verdict and its maximum must stay.
  const auto foreign = record(fcgi::kStdout, 1, "x");
  EXPECT_EQ(answer.feed(foreign.data(), foreign.size()), Verdict::Answered);
  EXPECT_EQ(answer.maxConnections(), 3u);
}

}  // namespace
