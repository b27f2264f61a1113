#include "fcgx/protocol.h"

#include <cstring>
#include <utility>

#include "fcgi/name_value.h"

namespace fcgx {
namespace {

using Outcome = ConnectionEngine::Outcome;
using Event = ConnectionEngine::Event;

// The values this library answers: as many connections and requests as the application takes at
// once, one request per connection (no multiplexing).
enum class KnownValue { MaxConns, MaxReqs, MpxsConns };
struct KnownName {
  const char* name;
  KnownValue value;
};
constexpr KnownName kKnownNames[] = {
    {"FCGI_MAX_CONNS", KnownValue::MaxConns}, {"FCGI_MAX_REQS", KnownValue::MaxReqs}, {"FCGI_MPXS_CONNS", KnownValue::MpxsConns}};

const KnownName* knownNameOf(const fcgi::NameValuePair& pair) {
  for (const KnownName& known : kKnownNames) {
    if (pair.nameLength == std::strlen(known.name) && std::memcmp(pair.name, known.name, pair.nameLength) == 0) {
      return &known;
    }
  }
  return nullptr;
}

// The decimal text of a known value, in `text` (room for any 32-bit number); its length.
size_t knownValueText(KnownValue value, uint32_t capacity, char (&text)[12]) {
  uint32_t number = value == KnownValue::MpxsConns ? 0 : capacity;
  char reversed[12];
  size_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (size_t i = 0; i < length; ++i) text[i] = reversed[length - 1 - i];
  text[length] = '\0';
  return length;
}

Outcome withEvent(Event event) {
  Outcome outcome;
  outcome.event = event;
  return outcome;
}

Outcome endConnection() { return withEvent(Event::EndConnection); }

// The default stands for the filter role alone, because onBeginRequest() turns away other roles
// before role_ is set.
const char* roleName(int role) {
  switch (role) {
    case fcgi::kRoleResponder: return "RESPONDER";
    case fcgi::kRoleAuthorizer: return "AUTHORIZER";
    default: return "FILTER";
  }
}

constexpr char kRoleParamName[] = "FCGI_ROLE=";

// Whole records of `type` carrying `content` and the empty record that ends the stream.
bool appendStream(base::ByteBuffer* out, uint8_t type, uint16_t requestId, const char* content, size_t length) {
  return fcgi::appendRecord(*out, type, requestId, content, length) &&
         fcgi::appendRecord(*out, type, requestId, nullptr, 0);
}

}  // namespace

// The bytes are copied into reply_ because the callers encode them in local arrays that are gone
// once they return. If the copy fails, the connection ends whatever event was asked for.
Outcome ConnectionEngine::replyWith(const uint8_t* bytes, size_t count, Event event) {
  reply_.clear();
  if (!reply_.append(bytes, count)) return endConnection();
  Outcome outcome = withEvent(event);
  outcome.reply = reply_.data();
  outcome.replyLength = reply_.size();
  return outcome;
}

Outcome ConnectionEngine::unknownType(uint8_t type) {
  uint8_t bytes[fcgi::kUnknownTypeRecordLength];
  fcgi::encodeUnknownType(bytes, type);
  return replyWith(bytes, sizeof bytes);
}

// The application status is 0: these answers are for requests that never reached the application.
Outcome ConnectionEngine::endRequest(uint16_t requestId, uint8_t protocolStatus, Event event) {
  uint8_t bytes[fcgi::kEndRequestRecordLength];
  fcgi::encodeEndRequest(bytes, requestId, 0, protocolStatus);
  return replyWith(bytes, sizeof bytes, event);
}

Outcome ConnectionEngine::onRecord(const fcgi::RecordView& record) {
  if (record.version != fcgi::kVersion1) return endConnection();
  if (record.requestId == fcgi::kNullRequestId) return onManagementRecord(record);
  // A begin-request with the rejected id is let past this branch, so that onBeginRequest() ends
  // the connection over the repeated id. Records with other ids take the ordinary path even while
  // the rejected request drains.
  if (phase_ == Phase::Rejected && record.requestId == requestId_ && record.type != fcgi::kBeginRequest) {
    return onRejectedRecord(record);
  }
  switch (record.type) {
    case fcgi::kBeginRequest: return onBeginRequest(record);
    case fcgi::kAbortRequest: return onAbortRequest(record);
    case fcgi::kParams: return onParams(record);
    case fcgi::kStdin:
    case fcgi::kData: return onInput(record);
    default: return unknownType(record.type);
  }
}

Outcome ConnectionEngine::onManagementRecord(const fcgi::RecordView& record) {
  if (record.type != fcgi::kGetValues) {
    // A begin-request with id 0 is a management record of a type no application understands.
    return unknownType(record.type);
  }
  base::ByteBuffer content;
  fcgi::PairDecoder pairs(record.content, record.contentLength);
  fcgi::NameValuePair pair;
  while (pairs.next(&pair)) {
    const KnownName* known = knownNameOf(pair);
    if (!known) continue;
    char value[12];
    const size_t valueLength = knownValueText(known->value, capacity_, value);
    uint8_t encoded[64];
    size_t n = fcgi::encodePair(encoded, known->name, static_cast<uint32_t>(std::strlen(known->name)), value,
                                static_cast<uint32_t>(valueLength));
    // The answer is one record: names asked beyond what its content holds go unanswered.
    if (content.size() + n > fcgi::kMaxContentLength) continue;
    if (!content.append(encoded, n)) return endConnection();
  }
  if (pairs.malformed()) return endConnection();
  reply_.clear();
  if (!fcgi::appendRecord(reply_, fcgi::kGetValuesResult, fcgi::kNullRequestId, content.data(), content.size())) {
    return endConnection();
  }
  Outcome outcome;
  outcome.reply = reply_.data();
  outcome.replyLength = reply_.size();
  return outcome;
}

Outcome ConnectionEngine::onBeginRequest(const fcgi::RecordView& record) {
  if (record.contentLength != sizeof(fcgi::BeginRequestBody)) return endConnection();
  const uint16_t role = fcgi::decodeRole(record.content);
  const bool keep = fcgi::decodeKeepConnection(record.content);
  // Tested before the role, so a second request is refused as multiplexing whatever its role, and
  // the current one goes on untouched. A rejected request still being drained counts as current.
  if (phase_ != Phase::Idle) {
    // The same id again cannot be told apart from the active request: the peer is confused.
    if (record.requestId == requestId_) return endConnection();
    return endRequest(record.requestId, fcgi::kCantMpxConn, Event::None);
  }
  if (role != fcgi::kRoleResponder && role != fcgi::kRoleAuthorizer && role != fcgi::kRoleFilter) {
    // phase_ stays Idle, so params and input that still arrive for the refused id are ignored.
    return endRequest(record.requestId, fcgi::kUnknownRole, keep ? Event::None : Event::EndConnection);
  }
  // Must come before the assignments below, since it sets phase, id and role back.
  finishRequest();
  phase_ = Phase::Params;
  requestId_ = record.requestId;
  role_ = role;
  keepConnection_ = keep;
  return Outcome();
}

Outcome ConnectionEngine::onAbortRequest(const fcgi::RecordView& record) {
  if (phase_ == Phase::Idle || record.requestId != requestId_) return Outcome();
  if (phase_ == Phase::Params) {
    // The application never saw this request: answer it here.
    Outcome outcome = endRequest(requestId_, fcgi::kRequestComplete, keepConnection_ ? Event::None : Event::EndConnection);
    finishRequest();
    return outcome;
  }
  // The application already has this request, so it is only told; phase_ stays Active until
  // finishRequest().
  return withEvent(Event::Abort);
}

Outcome ConnectionEngine::onParams(const fcgi::RecordView& record) {
  if (phase_ != Phase::Params || record.requestId != requestId_) return Outcome();
  if (record.contentLength > 0) {
    // The limit applies to the sum over the stream's records; reaching it exactly is still
    // accepted.
    if (paramsBytes_.size() + record.contentLength > kMaxParamsBytes) return reject();
    if (!paramsBytes_.append(record.content, record.contentLength)) return endConnection();
    return Outcome();
  }
  // Pairs may span records of the stream; only the stream's end bounds them.
  if (!buildParams()) return endConnection();
  paramsBytes_.reset();
  phase_ = Phase::Active;
  return withEvent(Event::RequestReady);
}

// Answers in the application's place with stdout content, the end of that stream and an
// end-request, all in one reply. The record that crossed the limit had content, so the params
// stream is still open and the three flags start false for onRejectedRecord() to follow.
Outcome ConnectionEngine::reject() {
  paramsBytes_.reset();
  phase_ = Phase::Rejected;
  paramsEnded_ = stdinEnded_ = dataEnded_ = false;
  reply_.clear();
  uint8_t end[fcgi::kEndRequestRecordLength];
  fcgi::encodeEndRequest(end, requestId_, kRejectedAppStatus, fcgi::kRequestComplete);
  if (!appendStream(&reply_, fcgi::kStdout, requestId_, kParamsTooLargeAnswer, sizeof kParamsTooLargeAnswer - 1) ||
      !reply_.append(end, sizeof end)) {
    return endConnection();
  }
  Outcome outcome;
  outcome.reply = reply_.data();
  outcome.replyLength = reply_.size();
  return outcome;
}

// The records of a rejected request are dropped; once each of its streams has ended (an
// authorizer has no input stream, a filter has two) or the web server aborted it, the connection
// is free for the next request.
Outcome ConnectionEngine::onRejectedRecord(const fcgi::RecordView& record) {
  const bool ends = record.contentLength == 0;
  switch (record.type) {
    case fcgi::kParams: paramsEnded_ = paramsEnded_ || ends; break;
    case fcgi::kStdin: stdinEnded_ = stdinEnded_ || (ends && paramsEnded_); break;
    case fcgi::kData: dataEnded_ = dataEnded_ || ends; break;
    // Setting all three flags satisfies the test below for every role.
    case fcgi::kAbortRequest: paramsEnded_ = stdinEnded_ = dataEnded_ = true; break;
    default: return unknownType(record.type);
  }
  const bool inputOver = role_ == fcgi::kRoleAuthorizer || (stdinEnded_ && (role_ != fcgi::kRoleFilter || dataEnded_));
  // Nothing is sent when the draining is over, because the end-request already went out with the
  // rejection.
  if (!paramsEnded_ || !inputOver) return Outcome();
  const bool keep = keepConnection_;
  finishRequest();
  return keep ? Outcome() : endConnection();
}

// Takes the text's address before appending, which holds only because buildParams() has reserved
// the full size: a buffer that moved would leave the pointer stale.
bool ConnectionEngine::appendRoleParam() {
  char* text = paramTexts_.chars() + paramTexts_.size();
  const char* role = roleName(role_);
  if (!paramTexts_.append(kRoleParamName, sizeof kRoleParamName - 1) || !paramTexts_.append(role, std::strlen(role)) ||
      !paramTexts_.append('\0')) {
    return false;
  }
  return paramList_.append(&text, sizeof text);
}

// Two passes over the pairs: the first checks them and sizes the texts, the second writes them,
// so that each buffer is allocated once and the list's pointers never move.
bool ConnectionEngine::buildParams() {
  // FCGI_ROLE comes first; AUTHORIZER is its longest value.
  size_t textBytes = sizeof kRoleParamName + std::strlen("AUTHORIZER");
  // The role text gets 11 + 10 = 21 bytes, since sizeof counts the terminator: exactly
  // FCGI_ROLE=AUTHORIZER and its zero byte. count starts at 1 for this entry.
  size_t count = 1;
  fcgi::NameValuePair pair;
  fcgi::PairDecoder sizing(paramsBytes_.data(), paramsBytes_.size());
  while (sizing.next(&pair)) {
    // The 2 is for the equals sign and the zero byte: PATH with /bin takes 4 + 4 + 2 = 10 bytes.
    textBytes += size_t{pair.nameLength} + pair.valueLength + 2;
    ++count;
  }
  // The second pass decodes the same bytes, so this check covers both.
  if (sizing.malformed()) return false;
  paramTexts_.clear();
  paramList_.clear();
  paramCount_ = 0;
  if (!paramTexts_.reserve(textBytes) || !paramList_.reserve((count + 1) * sizeof(char*))) return false;
  if (!appendRoleParam()) return false;
  fcgi::PairDecoder writing(paramsBytes_.data(), paramsBytes_.size());
  while (writing.next(&pair)) {
    char* text = paramTexts_.chars() + paramTexts_.size();
    if (!paramTexts_.append(pair.name, pair.nameLength) || !paramTexts_.append('=') ||
        !paramTexts_.append(pair.value, pair.valueLength) || !paramTexts_.append('\0') ||
        !paramList_.append(&text, sizeof text)) {
      return false;
    }
  }
  // The null pointer ends the list as in an envp array. It is the extra entry in count + 1, and
  // paramCount_ leaves it out.
  char* const end = nullptr;
  if (!paramList_.append(&end, sizeof end)) return false;
  // Set last: after a failure above, paramCount_ is still 0 and param() gives an empty view.
  paramCount_ = count;
  return true;
}

// The length comes from where the next text starts, not from strlen, so a value with a zero byte
// in it is returned whole. FCGI_ROLE=RESPONDER takes 20 bytes, and 20 - 1 drops the terminator.
// This relies on the texts lying back to back in list order.
std::string_view ConnectionEngine::param(size_t index) const {
  if (index >= paramCount_) return std::string_view();
  const auto* list = reinterpret_cast<char* const*>(paramList_.data());
  const char* start = list[index];
  const char* end = index + 1 < paramCount_ ? list[index + 1] : paramTexts_.chars() + paramTexts_.size();
  return std::string_view(start, static_cast<size_t>(end - start) - 1);
}

Outcome ConnectionEngine::onInput(const fcgi::RecordView& record) {
  if (phase_ != Phase::Active || record.requestId != requestId_) return Outcome();
  if (record.type == inputType_) {
    if (record.contentLength == 0) return withEvent(Event::InputEnd);
    Outcome outcome = withEvent(Event::Input);
    // Not copied: the data is valid only as long as the record's content is.
    outcome.data = record.content;
    outcome.size = record.contentLength;
    return outcome;
  }
  // A filter's data that comes before the application has finished its standard input is kept
  // for it; standard input left unread after the switch is dropped.
  if (record.type == fcgi::kData && role_ == fcgi::kRoleFilter && !dataEnded_) {
    // The end is only noted here; startFilterData() hands it over with the kept bytes. Data
    // records after it are dropped.
    if (record.contentLength == 0) {
      dataEnded_ = true;
    } else if (earlyData_.size() + record.contentLength > kMaxParamsBytes * 16 ||
               !earlyData_.append(record.content, record.contentLength)) {
      return endConnection();
    }
  }
  return Outcome();
}

// Leaves reply_ alone, because onAbortRequest() calls this while its outcome still points there.
// keepConnection_ also stays, until the next begin-request or reset(); reject() sets the other two
// end flags itself.
void ConnectionEngine::finishRequest() {
  phase_ = Phase::Idle;
  requestId_ = 0;
  role_ = 0;
  paramsBytes_.clear();
  paramTexts_.clear();
  paramList_.clear();
  paramCount_ = 0;
  earlyData_.reset();
  inputType_ = fcgi::kStdin;
  dataEnded_ = false;
}

// For a new connection: unlike finishRequest() this also drops the reply, so no earlier Outcome
// may still be in use.
void ConnectionEngine::reset() {
  finishRequest();
  keepConnection_ = false;
  reply_.reset();
  paramsBytes_.reset();
  paramTexts_.reset();
  paramList_.reset();
}

// From here on data records are the input and onInput() drops standard input. The caller must
// consume the early bytes before later Input events to keep the stream in order, and when
// dataEnded is true those bytes are the whole stream.
void ConnectionEngine::startFilterData(base::ByteBuffer* early, bool* dataEnded) {
  inputType_ = fcgi::kData;
  *dataEnded = dataEnded_;
  *early = std::move(earlyData_);
}

}  // namespace fcgx
