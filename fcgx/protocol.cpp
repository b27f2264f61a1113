#include "fcgx/protocol.h"

#include <cstring>

#include "exchange/fcgi_record.h"

namespace fcgx {

size_t RecordAssembler::feed(const uint8_t* bytes, size_t count) {
  size_t taken = 0;
  while (taken < count && state_ != State::Ready) {
    size_t want = need_ - have_;
    size_t take = count - taken < want ? count - taken : want;
    std::memcpy(bytes_ + have_, bytes + taken, take);
    have_ += take;
    taken += take;
    if (have_ < need_) break;
    if (state_ == State::Header) {
      // A header of another version tells nothing about its lengths: it is handed over at once,
      // without a body, so that a peer speaking something else is not waited for.
      if (bytes_[0] != fcgi::kVersion1) {
        state_ = State::Ready;
        break;
      }
      // Both lengths come from 16 and 8 bit fields, so a record always fits the buffer.
      need_ = fcgi::kHeaderLength + fcgi::decodeContentLength(bytes_) + bytes_[6];
      state_ = need_ == have_ ? State::Ready : State::Body;
    } else {
      state_ = State::Ready;
    }
  }
  return taken;
}

RecordView RecordAssembler::record() const {
  RecordView view;
  view.version = bytes_[0];
  view.type = bytes_[1];
  view.requestId = fcgi::decodeRequestId(bytes_);
  view.contentLength = view.version == fcgi::kVersion1 ? fcgi::decodeContentLength(bytes_) : 0;
  view.content = bytes_ + fcgi::kHeaderLength;
  return view;
}

void RecordAssembler::next() {
  state_ = State::Header;
  have_ = 0;
  need_ = fcgi::kHeaderLength;
}

namespace {

// Reads one pair length at *p; false when its bytes run past end.
bool readPairLength(const uint8_t*& p, const uint8_t* end, uint32_t* length) {
  if (p >= end) return false;
  if ((*p & 0x80) == 0) {
    *length = *p++;
    return true;
  }
  if (end - p < 4) return false;
  *length = (static_cast<uint32_t>(p[0] & 0x7F) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
            (static_cast<uint32_t>(p[2]) << 8) | p[3];
  p += 4;
  return true;
}

}  // namespace

bool parseNameValuePairs(const uint8_t* bytes, size_t count, std::vector<std::string>* pairs,
                         std::vector<std::string>* namesOnly) {
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + count;
  while (p < end) {
    uint32_t nameLength = 0;
    uint32_t valueLength = 0;
    if (!readPairLength(p, end, &nameLength) || !readPairLength(p, end, &valueLength)) return false;
    size_t left = static_cast<size_t>(end - p);
    if (nameLength > left || valueLength > left - nameLength) return false;
    std::string name(reinterpret_cast<const char*>(p), nameLength);
    p += nameLength;
    std::string value(reinterpret_cast<const char*>(p), valueLength);
    p += valueLength;
    if (namesOnly) namesOnly->push_back(name);
    if (pairs) pairs->push_back(name + "=" + value);
  }
  return true;
}

void appendNameValuePair(std::string* out, const std::string& name, const std::string& value) {
  uint8_t length[4];
  out->append(reinterpret_cast<char*>(length), fcgi::encodeLengthOfPair(length, static_cast<uint32_t>(name.size())));
  out->append(reinterpret_cast<char*>(length), fcgi::encodeLengthOfPair(length, static_cast<uint32_t>(value.size())));
  *out += name;
  *out += value;
}

std::string encodeRecord(uint8_t type, uint16_t requestId, const std::string& content) {
  uint8_t header[fcgi::kHeaderLength];
  uint8_t padding = fcgi::paddingFor(content.size());
  fcgi::encodeRecordHeader(header, type, requestId, static_cast<uint16_t>(content.size()), padding);
  std::string record(reinterpret_cast<char*>(header), sizeof header);
  record += content;
  record.append(padding, '\0');
  return record;
}

namespace {

std::string endRequestRecord(uint16_t requestId, uint8_t protocolStatus) {
  uint8_t bytes[16];
  fcgi::encodeEndRequest(bytes, requestId, 0, protocolStatus);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

std::string unknownTypeRecord(uint8_t type) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(type);
  return encodeRecord(fcgi::kUnknownType, 0, body);
}

// The values this library answers: one connection, one request, no multiplexing.
const char* knownValue(const std::string& name) {
  if (name == "FCGI_MAX_CONNS") return "1";
  if (name == "FCGI_MAX_REQS") return "1";
  if (name == "FCGI_MPXS_CONNS") return "0";
  return nullptr;
}

ConnectionEngine::Outcome endConnection(std::string reply = std::string()) {
  ConnectionEngine::Outcome outcome;
  outcome.event = ConnectionEngine::Event::EndConnection;
  outcome.reply = std::move(reply);
  return outcome;
}

}  // namespace

ConnectionEngine::Outcome ConnectionEngine::onRecord(const RecordView& record) {
  if (record.version != fcgi::kVersion1) return endConnection();
  if (record.requestId == 0) return onManagementRecord(record);
  switch (record.type) {
    case fcgi::kBeginRequest: return onBeginRequest(record);
    case fcgi::kAbortRequest: return onAbortRequest(record);
    case fcgi::kParams: return onParams(record);
    case fcgi::kStdin:
    case fcgi::kData: return onInput(record);
    default: {
      Outcome outcome;
      outcome.reply = unknownTypeRecord(record.type);
      return outcome;
    }
  }
}

ConnectionEngine::Outcome ConnectionEngine::onManagementRecord(const RecordView& record) {
  Outcome outcome;
  if (record.type != fcgi::kGetValues) {
    // A begin-request with id 0 is a management record of a type no application understands.
    outcome.reply = unknownTypeRecord(record.type);
    return outcome;
  }
  std::vector<std::string> names;
  if (!parseNameValuePairs(record.content, record.contentLength, nullptr, &names)) return endConnection();
  std::string body;
  for (const std::string& name : names) {
    if (const char* value = knownValue(name)) appendNameValuePair(&body, name, value);
  }
  outcome.reply = encodeRecord(fcgi::kGetValuesResult, 0, body);
  return outcome;
}

ConnectionEngine::Outcome ConnectionEngine::onBeginRequest(const RecordView& record) {
  if (record.contentLength != sizeof(fcgi::BeginRequestBody)) return endConnection();
  const uint16_t role = static_cast<uint16_t>((record.content[0] << 8) | record.content[1]);
  const bool keep = (record.content[2] & fcgi::kFlagKeepConn) != 0;
  Outcome outcome;
  if (phase_ != Phase::Idle) {
    // The same id again cannot be told apart from the active request: the peer is confused.
    if (record.requestId == requestId_) return endConnection();
    outcome.reply = endRequestRecord(record.requestId, fcgi::kCantMpxConn);
    return outcome;
  }
  if (role != fcgi::kRoleResponder && role != fcgi::kRoleAuthorizer && role != fcgi::kRoleFilter) {
    outcome.reply = endRequestRecord(record.requestId, fcgi::kUnknownRole);
    if (!keep) outcome.event = Event::EndConnection;
    return outcome;
  }
  phase_ = Phase::Params;
  requestId_ = record.requestId;
  role_ = role;
  keepConnection_ = keep;
  paramsBytes_.clear();
  params_.clear();
  inputType_ = fcgi::kStdin;
  earlyData_.clear();
  dataEnded_ = false;
  return outcome;
}

ConnectionEngine::Outcome ConnectionEngine::onAbortRequest(const RecordView& record) {
  Outcome outcome;
  if (phase_ == Phase::Idle || record.requestId != requestId_) return outcome;
  if (phase_ == Phase::Params) {
    // The application never saw this request: answer it here.
    outcome.reply = endRequestRecord(requestId_, fcgi::kRequestComplete);
    if (!keepConnection_) outcome.event = Event::EndConnection;
    finishRequest();
    return outcome;
  }
  outcome.event = Event::Abort;
  return outcome;
}

ConnectionEngine::Outcome ConnectionEngine::onParams(const RecordView& record) {
  Outcome outcome;
  if (phase_ != Phase::Params || record.requestId != requestId_) return outcome;
  if (record.contentLength > 0) {
    if (paramsBytes_.size() + record.contentLength > kMaxParamsBytes) return endConnection();
    paramsBytes_.append(reinterpret_cast<const char*>(record.content), record.contentLength);
    return outcome;
  }
  // Pairs may span records of the stream; only the stream's end bounds them.
  if (!parseNameValuePairs(reinterpret_cast<const uint8_t*>(paramsBytes_.data()), paramsBytes_.size(), &params_)) {
    return endConnection();
  }
  paramsBytes_.clear();
  paramsBytes_.shrink_to_fit();
  phase_ = Phase::Active;
  outcome.event = Event::RequestReady;
  return outcome;
}

ConnectionEngine::Outcome ConnectionEngine::onInput(const RecordView& record) {
  Outcome outcome;
  if (phase_ != Phase::Active || record.requestId != requestId_) return outcome;
  if (record.type == inputType_) {
    if (record.contentLength == 0) {
      outcome.event = Event::InputEnd;
    } else {
      outcome.event = Event::Input;
      outcome.data = record.content;
      outcome.size = record.contentLength;
    }
    return outcome;
  }
  // A filter's data that comes before the application has finished its standard input is kept
  // for it; standard input left unread after the switch is dropped.
  if (record.type == fcgi::kData && role_ == fcgi::kRoleFilter && !dataEnded_) {
    if (record.contentLength == 0) dataEnded_ = true;
    else if (earlyData_.size() + record.contentLength > kMaxParamsBytes * 16) return endConnection();
    else earlyData_.append(reinterpret_cast<const char*>(record.content), record.contentLength);
  }
  return outcome;
}

void ConnectionEngine::finishRequest() {
  phase_ = Phase::Idle;
  requestId_ = 0;
  role_ = 0;
  paramsBytes_.clear();
  params_.clear();
  earlyData_.clear();
  inputType_ = fcgi::kStdin;
  dataEnded_ = false;
}

std::string ConnectionEngine::startFilterData(bool* dataEnded) {
  inputType_ = fcgi::kData;
  *dataEnded = dataEnded_;
  std::string early;
  early.swap(earlyData_);
  return early;
}

}  // namespace fcgx
