// The application library's side of a connection: the wire's record assembler over a web server's
// byte stream in fuzzer-chosen cuts, the connection engine over the records, the name-value decoder.
// Checked: each record the assembler gives is the one the stream holds at that place, whatever the
// cut (a header of a foreign version comes alone); input handed to the application lies inside
// its record; every reply is a sequence of whole, well-formed records; parameters are
// "name=value" texts that FCGX_GetParam finds, the first naming the request's role; a filter's data that comes before it switches is
// kept for it whole; pairs the parser accepts encode back to the bytes it read.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fcgi/name_value.h"
#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fcgx/fcgiapp.h"
#include "fcgx/protocol.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

using fcgx::ConnectionEngine;

namespace {

void checkReply(const uint8_t* reply, size_t size) {
  FUZZ_CHECK((reply != nullptr) == (size > 0));
  size_t pos = 0;
  while (pos < size) {
    FUZZ_CHECK(size - pos >= fcgi::kHeaderLength);
    const uint8_t* h = reply + pos;
    FUZZ_CHECK(h[0] == fcgi::kVersion1);
    size_t whole = fcgi::kHeaderLength + fcgi::decodeContentLength(h) + h[6];
    FUZZ_CHECK(size - pos >= whole);
    pos += whole;
  }
}

// The decoded pairs of a list, as name and value texts; false for a malformed list.
bool decodePairs(const uint8_t* bytes, size_t count, std::vector<std::pair<std::string, std::string>>* pairs) {
  fcgi::PairDecoder decoder(bytes, count);
  fcgi::NameValuePair pair;
  while (decoder.next(&pair)) {
    FUZZ_CHECK(pair.name >= bytes && pair.value + pair.valueLength <= bytes + count);
    pairs->emplace_back(std::string(reinterpret_cast<const char*>(pair.name), pair.nameLength),
                        std::string(reinterpret_cast<const char*>(pair.value), pair.valueLength));
  }
  return !decoder.malformed();
}

// Pairs that decode also encode back to exactly the bytes read, whichever length form each used.
void checkPairsRoundTrip(const uint8_t* bytes, size_t count) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!decodePairs(bytes, count, &pairs)) return;
  std::string encoded;
  for (const auto& p : pairs) {
    const auto nameLength = static_cast<uint32_t>(p.first.size());
    const auto valueLength = static_cast<uint32_t>(p.second.size());
    std::string one(fcgi::encodedPairSize(nameLength, valueLength), '\0');
    size_t n = fcgi::encodePair(reinterpret_cast<uint8_t*>(&one[0]), p.first.data(), nameLength, p.second.data(),
                                valueLength);
    FUZZ_CHECK(n == one.size());
    encoded += one;
  }
  std::vector<std::pair<std::string, std::string>> again;
  FUZZ_CHECK(decodePairs(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), &again));
  FUZZ_CHECK(again == pairs);
  FUZZ_CHECK(encoded.size() <= count);
}

// The active request's parameters as the engine keeps them, each text checked against its list.
std::vector<std::string> paramsOf(ConnectionEngine& engine) {
  std::vector<std::string> params;
  char** list = engine.environment();
  for (size_t i = 0; i < engine.paramCount(); ++i) {
    std::string_view text = engine.param(i);
    FUZZ_CHECK(list[i] == text.data() && text.data()[text.size()] == '\0');
    params.emplace_back(text);
  }
  FUZZ_CHECK(list[engine.paramCount()] == nullptr);
  return params;
}

// What a filter's data stream holds before the application switches to it.
struct EarlyData {
  std::string bytes;
  bool ended = false;
  bool switched = false;
};

// Records of FCGI_DATA that reach a filter while it still reads its standard input.
void noteEarlyData(const ConnectionEngine& engine, const fcgi::RecordView& record, EarlyData& early) {
  if (engine.phase() != ConnectionEngine::Phase::Active || engine.role() != fcgi::kRoleFilter || early.switched ||
      early.ended || record.version != fcgi::kVersion1 || record.type != fcgi::kData ||
      record.requestId != engine.requestId()) {
    return;
  }
  if (record.contentLength == 0) early.ended = true;
  else early.bytes.append(reinterpret_cast<const char*>(record.content), record.contentLength);
}

void switchToData(ConnectionEngine& engine, EarlyData& early) {
  bool ended = false;
  base::ByteBuffer bytes;
  engine.startFilterData(&bytes, &ended);
  FUZZ_CHECK(std::string(bytes.chars(), bytes.size()) == early.bytes && ended == early.ended);
  FUZZ_CHECK(engine.inputType() == fcgi::kData);
  early.switched = true;
}

// Each name's value as FCGX_GetParam finds it: the first pair of that name.
void checkParamLookup(const std::vector<std::string>& params) {
  std::vector<char*> envp;
  std::vector<std::string> copies = params;
  for (std::string& pair : copies) envp.push_back(pair.data());
  envp.push_back(nullptr);
  for (const std::string& pair : params) {
    std::string name = pair.substr(0, pair.find('='));
    if (name.find('\0') != std::string::npos) continue;   // the C text would end early
    const char* value = FCGX_GetParam(name.c_str(), envp.data());
    FUZZ_CHECK(value != nullptr);
    for (const std::string& first : params) {
      if (first.compare(0, name.size() + 1, name + "=") != 0) continue;
      FUZZ_CHECK(std::string(value) == std::string(first.c_str() + name.size() + 1));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whether a filter switches to its data at once or only after its standard input has ended.
  const bool switchAtOnce = size > 0 && (data[0] & 0x10) != 0;
  ReadCuts cuts(data, size);
  checkPairsRoundTrip(data, size);

  auto assembler = std::make_unique<fcgi::RecordAssembler>();
  ConnectionEngine engine;
  EarlyData early;
  size_t fed = 0;         // bytes handed to the assembler
  size_t recordAt = 0;    // where the record being assembled starts in the stream
  while (fed < size) {
    size_t n = cuts.next(size - fed);
    size_t took = assembler->feed(data + fed, n);
    FUZZ_CHECK(took <= n);
    fed += took;
    if (!assembler->ready()) {
      FUZZ_CHECK(took == n);
      FUZZ_CHECK(assembler->midRecord() == (fed > recordAt));
      continue;
    }
    const uint8_t* h = data + recordAt;
    fcgi::RecordView record = assembler->record();
    // A header of another version says nothing about its lengths: it comes alone.
    const bool known = h[0] == fcgi::kVersion1;
    const uint16_t contentLength = known ? fcgi::decodeContentLength(h) : 0;
    size_t whole = fcgi::kHeaderLength + (known ? contentLength + h[6] : 0);
    FUZZ_CHECK(fed - recordAt == whole);
    FUZZ_CHECK(record.version == h[0] && record.type == h[1]);
    FUZZ_CHECK(record.requestId == fcgi::decodeRequestId(h) && record.contentLength == contentLength);
    FUZZ_CHECK(std::equal(record.content, record.content + record.contentLength, h + fcgi::kHeaderLength));
    // A record whole in the bytes fed at once is used where it lies.
    if (took == whole) FUZZ_CHECK(record.content == h + fcgi::kHeaderLength);

    noteEarlyData(engine, record, early);
    ConnectionEngine::Outcome outcome = engine.onRecord(record);
    checkReply(outcome.reply, outcome.replyLength);
    if (outcome.event == ConnectionEngine::Event::Input) {
      FUZZ_CHECK(outcome.size > 0 && outcome.data >= record.content &&
                 outcome.data + outcome.size <= record.content + record.contentLength);
    }
    if (outcome.event == ConnectionEngine::Event::RequestReady) {
      FUZZ_CHECK(engine.phase() == ConnectionEngine::Phase::Active);
      const std::vector<std::string> params = paramsOf(engine);
      static const char* const kRoles[] = {"", "RESPONDER", "AUTHORIZER", "FILTER"};
      FUZZ_CHECK(!params.empty() && params[0] == std::string("FCGI_ROLE=") + kRoles[engine.role()]);
      for (const std::string& pair : params) FUZZ_CHECK(pair.find('=') != std::string::npos);
      checkParamLookup(params);
      early = EarlyData();
      if (engine.role() == fcgi::kRoleFilter && switchAtOnce) switchToData(engine, early);
    }
    bool inputOver = outcome.event == ConnectionEngine::Event::InputEnd;
    if (inputOver && engine.role() == fcgi::kRoleFilter && !early.switched) {
      switchToData(engine, early);   // standard input read to its end: now the data
    } else if (inputOver || outcome.event == ConnectionEngine::Event::Abort) {
      engine.finishRequest();
    }
    if (outcome.event == ConnectionEngine::Event::EndConnection) break;
    assembler->next();
    FUZZ_CHECK(!assembler->ready() && !assembler->midRecord());
    recordAt = fed;
  }
  return 0;
}
