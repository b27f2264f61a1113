// The application side of a connection: the connection engine over the records a web server sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fcgx/protocol.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using fcgx::ConnectionEngine;
using Event = ConnectionEngine::Event;
using testing_records::pair;

// All three helpers return complete record bytes, header included, so concatenating their results
// gives the stream a web server would write.
std::string begin(uint16_t id, uint16_t role, bool keep) { return testing_records::beginRequestRecord(id, role, keep); }
std::string rec(uint8_t type, uint16_t id, const std::string& content) {
  return testing_records::paddedRecord(type, id, content);
}
// Leaves the application status to the helper's default. The oversized-parameter test passes a
// status of its own and so calls endRequestRecord directly.
std::string endRequest(uint16_t id, uint8_t status) { return testing_records::endRequestRecord(id, status); }

// Feeds a byte string to an assembler and an engine in pieces of `step` bytes, as a connection
// would deliver it; collects the events, the replies and the input bytes.
struct Exchange {
  // Holds events in the order the engine raised them. Replies and input are each joined across
  // records, so neither shows where one record ended and the next began.
  std::vector<Event> events;
  std::string replies;
  std::string input;
};
// Without an engine the call makes one that dies with it, which suits tests that look only at the
// returned Exchange. A caller passes its own engine to inspect it afterwards or to carry one
// connection through several calls. The assembler is new on every call, so a call's bytes should
// end on a record border: a partial record left at the end isn't continued by the next call.
Exchange drive(const std::string& bytes, size_t step, ConnectionEngine* engine = nullptr) {
  auto local = std::make_unique<ConnectionEngine>();
  if (!engine) engine = local.get();
  auto assembler = std::make_unique<fcgi::RecordAssembler>();
  Exchange run;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = std::min(step, bytes.size() - at);
    size_t used = 0;
    // One piece may complete several records, and feed may stop at the end of one, so the loop
    // offers the remainder again until the piece is used up. The engine sees only completed
    // records, whatever the step.
    while (used < n) {
      used += assembler->feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at + used, n - used);
      // No record is complete yet, so the rest must come from the next piece. This counts on feed
      // having taken all it was offered, since the outer loop advances by n and not by used.
      if (!assembler->ready()) break;
      auto outcome = engine->onRecord(assembler->record());
      // Replies are collected whatever the event, because a record can be answered by the library
      // while the application sees nothing. Reply and input are copied out before next() moves the
      // assembler past the record.
      run.replies.append(reinterpret_cast<const char*>(outcome.reply), outcome.replyLength);
      if (outcome.event != Event::None) run.events.push_back(outcome.event);
      if (outcome.event == Event::Input) run.input.append(reinterpret_cast<const char*>(outcome.data), outcome.size);
      assembler->next();
      // Bytes after this event are never fed, as on a connection that has been dropped. A table
      // case that expects it therefore also proves that nothing earlier in its input ended the
      // connection.
      if (outcome.event == Event::EndConnection) return run;
    }
    at += n;
  }
  return run;
}

// A 200-byte value is over the 127 that a one-byte length can state, so this pair uses the
// four-byte form while SCRIPT_NAME uses the short one. Both encodings are covered by each test
// that sends these parameters.
const std::string kParams = pair("SCRIPT_NAME", "/a") + pair("QUERY_STRING", std::string(200, 'q'));

TEST(ConnectionEngine, RequestWhoseRecordsArriveCutAnywhere) {
  std::string body(1000, 'b');
  std::string bytes = begin(1, 1, false) + rec(fcgi::kParams, 1, kParams) + rec(fcgi::kParams, 1, "") +
                      rec(fcgi::kStdin, 1, body) + rec(fcgi::kStdin, 1, "");
  // A record header is 8 bytes, so 7, 8 and 9 cut just before, at and just after its end. A step
  // of 1 cuts everywhere, and 4096 delivers the whole exchange in one piece. The body gives a
  // single Input event in every case.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}}) {
    Exchange run = drive(bytes, step);
    EXPECT_EQ(run.events, (std::vector<Event>{Event::RequestReady, Event::Input, Event::InputEnd})) << step;
    EXPECT_EQ(run.input, body) << step;
  }
}

TEST(ConnectionEngine, ParamsMaySpanRecords) {
  // The first 5 bytes are the two length bytes of SCRIPT_NAME and the letters SCR, so the cut
  // falls inside a name. Only the empty params record makes the request ready.
  std::string all = kParams;
  std::string bytes = begin(1, 1, false) + rec(fcgi::kParams, 1, all.substr(0, 5)) +
                      rec(fcgi::kParams, 1, all.substr(5)) + rec(fcgi::kParams, 1, "");
  auto engine = std::make_unique<ConnectionEngine>();
  Exchange run = drive(bytes, 64, engine.get());
  EXPECT_EQ(run.events, std::vector<Event>{Event::RequestReady});
  // Two parameters were sent; the third is the role entry the engine puts in front. The
  // environment holds the same strings in the same order, closed by a null pointer at index 3.
  ASSERT_EQ(engine->paramCount(), 3u);
  EXPECT_EQ(engine->param(0), "FCGI_ROLE=RESPONDER");
  EXPECT_EQ(engine->param(1), "SCRIPT_NAME=/a");
  EXPECT_EQ(engine->param(2), "QUERY_STRING=" + std::string(200, 'q'));
  EXPECT_STREQ(engine->environment()[1], "SCRIPT_NAME=/a");
  EXPECT_EQ(engine->environment()[3], nullptr);
  EXPECT_EQ(engine->role(), fcgi::kRoleResponder);
  EXPECT_EQ(engine->requestId(), 1);
}

// One line per exchange: the bytes the web server sends, the events the application sees and
// the bytes the library answers by itself.
TEST(ConnectionEngine, ProtocolTable) {
  const std::string params = rec(fcgi::kParams, 1, kParams) + rec(fcgi::kParams, 1, "");
  // OTHER is a name the library doesn't know; it is missing from the expected result and causes no
  // error.
  const std::string getValues =
      rec(fcgi::kGetValues, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "") +
                                   pair("OTHER", ""));
  const std::string valuesResult =
      rec(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", "1") + pair("FCGI_MAX_REQS", "1") + pair("FCGI_MPXS_CONNS", "0"));
  // The first content byte is the type being refused, 0x14 for 20. The length is given explicitly
  // because the content holds zero bytes.
  const std::string unknown20 = rec(fcgi::kUnknownType, 0, std::string("\x14\0\0\0\0\0\0\0", 8));
  const std::string unknown1 = rec(fcgi::kUnknownType, 0, std::string("\x01\0\0\0\0\0\0\0", 8));
  std::string badVersion = begin(1, 1, false);
  badVersion[0] = 2;
  // Some outcomes are easy to miss. A begin-request with id 0 counts as a management record and is
  // answered as unknown type 1. A params content of 05 01 "ab" promises 6 bytes and has 2, which
  // ends the connection. Records for id 9, which was never begun, are ignored without a reply.
  // After a refusal or an early abort, the keep flag decides between ending the connection and
  // taking the next request.
  struct Case { int line; std::string in; std::vector<Event> events; std::string replies; } cases[] = {
      {__LINE__, getValues, {}, valuesResult},
      {__LINE__, rec(fcgi::kGetValues, 0, "\x05\x00" "ab"), {Event::EndConnection}, ""},
      {__LINE__, rec(20, 0, ""), {}, unknown20},
      {__LINE__, rec(20, 1, "xy"), {}, unknown20},
      {__LINE__, begin(0, 1, false), {}, unknown1},
      {__LINE__, begin(1, 7, false), {Event::EndConnection}, endRequest(1, fcgi::kUnknownRole)},
      {__LINE__, begin(1, 7, true) + begin(2, 1, false) + rec(fcgi::kParams, 2, ""),
       {Event::RequestReady}, endRequest(1, fcgi::kUnknownRole)},
      {__LINE__, badVersion, {Event::EndConnection}, ""},
      {__LINE__, rec(fcgi::kBeginRequest, 1, "short"), {Event::EndConnection}, ""},
      {__LINE__, begin(1, 1, false) + rec(fcgi::kParams, 1, "\x05\x01" "ab") + rec(fcgi::kParams, 1, ""),
       {Event::EndConnection}, ""},
      {__LINE__, begin(1, 1, false) + params + begin(2, 1, false), {Event::RequestReady},
       endRequest(2, fcgi::kCantMpxConn)},
      {__LINE__, begin(1, 1, false) + params + begin(1, 1, false), {Event::RequestReady, Event::EndConnection}, ""},
      {__LINE__, begin(1, 1, false) + rec(fcgi::kAbortRequest, 1, ""), {Event::EndConnection},
       endRequest(1, fcgi::kRequestComplete)},
      {__LINE__, begin(1, 1, true) + rec(fcgi::kAbortRequest, 1, "") + begin(1, 2, false) + params,
       {Event::RequestReady}, endRequest(1, fcgi::kRequestComplete)},
      {__LINE__, begin(1, 1, false) + params + rec(fcgi::kAbortRequest, 1, ""), {Event::RequestReady, Event::Abort}, ""},
      {__LINE__, begin(1, 1, false) + params + rec(fcgi::kStdin, 9, "zz") + rec(fcgi::kAbortRequest, 9, ""),
       {Event::RequestReady}, ""},
      {__LINE__, rec(fcgi::kStdin, 1, "early") + rec(fcgi::kParams, 1, ""), {}, ""},
      {__LINE__, rec(fcgi::kEndRequest, 1, std::string(8, '\0')), {}, rec(fcgi::kUnknownType, 0, std::string("\x03\0\0\0\0\0\0\0", 8))},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh engine. Pieces of 11 bytes cut even a 16-byte begin-request in two.
    Exchange run = drive(c.in, 11);
    EXPECT_EQ(run.events, c.events) << "line " << c.line;
    EXPECT_EQ(run.replies, c.replies) << "line " << c.line;
  }
}

// A get-values record that names a value thousands of times is answered in one well-formed
// record: the names its content has no room for go unanswered.
TEST(ConnectionEngine, ValuesResultStaysOneRecord) {
  // Each unanswered name takes 16 bytes, so 4095 of them fit in a content of at most 65535.
  // Answered, each takes 17 bytes, or 69615 in all, which one record can't hold.
  std::string names;
  while (names.size() + 16 <= fcgi::kMaxContentLength) names += pair("FCGI_MAX_CONNS", "");
  Exchange run = drive(rec(fcgi::kGetValues, 0, names), 1 << 17);
  auto records = testing_records::parseRecords(run.replies);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, fcgi::kGetValuesResult);
  const std::string one = pair("FCGI_MAX_CONNS", "1");
  // Dividing first rounds down to whole pairs: 65535 / 17 gives 3855 answers, and no pair is cut
  // at the end.
  EXPECT_EQ(records[0].content.size(), fcgi::kMaxContentLength / one.size() * one.size());
  EXPECT_EQ(records[0].content.substr(0, one.size()), one);
}

// The web server learns how many requests the application serves at once: as many connections as
// requests, one request per connection.
TEST(ConnectionEngine, ValuesResultSaysTheCapacity) {
  const std::string getValues =
      rec(fcgi::kGetValues, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", ""));
  struct Case { uint32_t capacity; const char* answered; } cases[] = {{4, "4"}, {1, "1"}, {0, "1"}, {4294967295u, "4294967295"}};
  for (const auto& c : cases) {
    auto engine = std::make_unique<ConnectionEngine>();
    engine->setCapacity(c.capacity);
    EXPECT_EQ(drive(getValues, 64, engine.get()).replies,
              rec(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", c.answered) + pair("FCGI_MAX_REQS", c.answered) +
                                                 pair("FCGI_MPXS_CONNS", "0")))
        << c.capacity;
  }
}

// The first parameter names the role, whatever the web server sends.
TEST(ConnectionEngine, RoleComesFirst) {
  struct Case { uint16_t role; const char* text; } cases[] = {
      {fcgi::kRoleResponder, "FCGI_ROLE=RESPONDER"},
      {fcgi::kRoleAuthorizer, "FCGI_ROLE=AUTHORIZER"},
      {fcgi::kRoleFilter, "FCGI_ROLE=FILTER"},
  };
  // A parameter of the same name from the web server neither replaces the engine's entry nor is
  // dropped; it follows as an ordinary second parameter.
  for (const auto& c : cases) {
    auto engine = std::make_unique<ConnectionEngine>();
    drive(begin(1, c.role, false) + rec(fcgi::kParams, 1, pair("FCGI_ROLE", "sent")) + rec(fcgi::kParams, 1, ""), 64,
          engine.get());
    ASSERT_EQ(engine->paramCount(), 2u) << c.text;
    EXPECT_EQ(engine->param(0), c.text);
    EXPECT_STREQ(engine->environment()[0], c.text);
    EXPECT_EQ(engine->param(1), "FCGI_ROLE=sent");
  }
}

// A request whose parameters cross the bound is answered by the library as soon as they do; the
// rest of it is read and dropped until each of its input streams has ended (or it is aborted),
// and only then is the connection dropped, or, kept, free for the next request.
TEST(ConnectionEngine, ParamsBeyondTheBoundAreAnswered) {
  const std::string chunk(65535, 'p');
  // The loop stops only once the records sent add up to more than the bound. The extra chunk after
  // it arrives when the answer is already out, and must be dropped without a second one.
  auto oversized = [&](uint16_t role, bool keep) {
    std::string bytes = begin(1, role, keep);
    for (size_t sent = 0; sent <= ConnectionEngine::kMaxParamsBytes; sent += chunk.size()) bytes += rec(fcgi::kParams, 1, chunk);
    return bytes + rec(fcgi::kParams, 1, chunk);
  };
  // The answer is a full response: output, the empty record that closes the output stream, then an
  // end-request whose application status marks the rejection.
  const std::string answer = rec(fcgi::kStdout, 1, ConnectionEngine::kParamsTooLargeAnswer) + rec(fcgi::kStdout, 1, "") +
                             testing_records::endRequestRecord(1, fcgi::kRequestComplete, ConnectionEngine::kRejectedAppStatus);
  const std::string paramsEnd = rec(fcgi::kParams, 1, "");
  const std::string body = rec(fcgi::kStdin, 1, "body") + rec(fcgi::kStdin, 1, "");
  const std::string next = begin(1, 1, false) + rec(fcgi::kParams, 1, "");
  // The role decides which streams must end first: parameters alone for an authorizer, then the
  // body for a responder, and the data stream as well for a filter. The filter case with only a
  // body therefore raises no event yet.
  struct Case { int line; std::string in; std::vector<Event> events; } cases[] = {
      // Nothing more comes: the answer is out, and the connection waits for the rest.
      {__LINE__, oversized(fcgi::kRoleResponder, false), {}},
      {__LINE__, oversized(fcgi::kRoleResponder, false) + paramsEnd, {}},
      {__LINE__, oversized(fcgi::kRoleResponder, false) + paramsEnd + body, {Event::EndConnection}},
      {__LINE__, oversized(fcgi::kRoleResponder, false) + rec(fcgi::kAbortRequest, 1, ""), {Event::EndConnection}},
      {__LINE__, oversized(fcgi::kRoleResponder, true) + paramsEnd + body + next, {Event::RequestReady}},
      {__LINE__, oversized(fcgi::kRoleAuthorizer, false) + paramsEnd, {Event::EndConnection}},
      {__LINE__, oversized(fcgi::kRoleFilter, false) + paramsEnd + body, {}},
      {__LINE__, oversized(fcgi::kRoleFilter, false) + paramsEnd + body + rec(fcgi::kData, 1, "d") +
                     rec(fcgi::kData, 1, ""), {Event::EndConnection}},
      // Another request meanwhile is refused as on any busy connection.
      {__LINE__, oversized(fcgi::kRoleResponder, false) + begin(2, 1, false), {}},
  };
  for (const auto& c : cases) {
    Exchange run = drive(c.in, 65536);
    EXPECT_EQ(run.events, c.events) << "line " << c.line;
    // True when the input ends with the 16 bytes of the second begin-request. The size check comes
    // first so that the subtraction can't wrap.
    const bool refusedAnother = c.in.size() > 16 && c.in.compare(c.in.size() - 16, 16, begin(2, 1, false)) == 0;
    EXPECT_EQ(run.replies, answer + (refusedAnother ? endRequest(2, fcgi::kCantMpxConn) : "")) << "line " << c.line;
  }
}

TEST(ConnectionEngine, FilterGetsDataAfterStdin) {
  auto engine = std::make_unique<ConnectionEngine>();
  std::string bytes = begin(1, fcgi::kRoleFilter, false) + rec(fcgi::kParams, 1, "") + rec(fcgi::kStdin, 1, "in") +
                      rec(fcgi::kData, 1, "early") + rec(fcgi::kStdin, 1, "");
  // Data that arrives before the body has ended raises no event; the engine holds it until
  // startFilterData is called.
  Exchange first = drive(bytes, 100, engine.get());
  EXPECT_EQ(first.events, (std::vector<Event>{Event::RequestReady, Event::Input, Event::InputEnd}));
  EXPECT_EQ(first.input, "in");
  // Starts as true so that the check below proves the call cleared it: the data stream is still
  // open at this point.
  bool ended = true;
  base::ByteBuffer early;
  engine->startFilterData(&early, &ended);
  EXPECT_EQ(std::string(early.chars(), early.size()), "early");
  EXPECT_FALSE(ended);
  // The same engine goes on, and later data now arrives as ordinary Input events, with the end of
  // the data stream as InputEnd.
  Exchange second = drive(rec(fcgi::kData, 1, "late") + rec(fcgi::kData, 1, ""), 100, engine.get());
  EXPECT_EQ(second.events, (std::vector<Event>{Event::Input, Event::InputEnd}));
  EXPECT_EQ(second.input, "late");
}

TEST(ConnectionEngine, KeepConnectionServesTheNextRequest) {
  auto engine = std::make_unique<ConnectionEngine>();
  // The body is left open, without its closing empty record, so the request is finished while
  // input is still outstanding.
  std::string one = begin(1, 1, true) + rec(fcgi::kParams, 1, "") + rec(fcgi::kStdin, 1, "x");
  Exchange first = drive(one, 100, engine.get());
  EXPECT_EQ(first.events, (std::vector<Event>{Event::RequestReady, Event::Input}));
  EXPECT_TRUE(engine->keepConnection());
  engine->finishRequest();
  // The unread rest of the first request's input is ignored; the next begin-request starts afresh.
  Exchange second = drive(rec(fcgi::kStdin, 1, "rest") + rec(fcgi::kStdin, 1, "") + one, 100, engine.get());
  EXPECT_EQ(second.events, (std::vector<Event>{Event::RequestReady, Event::Input}));
  EXPECT_EQ(second.input, "x");
}

}  // namespace
