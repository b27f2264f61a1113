#include "exchange/exchange.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "appmgr/app_manager.h"
#include "appmgr/dispatcher.h"
#include "base/log.h"
#include "base/memory.h"
#include "exchange/request_writer.h"
#include "exchange/response_reader.h"
#include "fcgi/name_value.h"
#include "fcgi/record.h"
#include "fcgi/record_writer.h"
#include "frontend/failure_report.h"
#include "os_win32/calling_thread.h"
#include "os_win32/clock.h"
#include "os_win32/timed_io.h"

namespace {

// Parameter records carry up to 8184 content bytes (more for a pair that needs more); input
// records the largest content a record takes, 65528 bytes, so a large body costs few records.
constexpr size_t kStreamBufferSize = 8192;
constexpr size_t kRecordContentRoom = kStreamBufferSize - fcgi::kHeaderLength;
constexpr size_t kStdinContentRoom = fcgi::RecordWriter::kLargestRoom;
// A body in a file goes to the application four full input records (256 KiB) per transport write.
constexpr size_t kHeldStdinBytes = 4 * (fcgi::kHeaderLength + kStdinContentRoom) + 16;
// One read from the application takes what its pipe holds, up to kLargestResponseRead.
constexpr size_t kFirstResponseRead = 65536;
constexpr size_t kLargestResponseRead = 262144;
// The abort record of a request that failed: an application that takes nothing more is not waited for.
constexpr uint32_t kAbortWriteMs = 1000;
constexpr uint32_t kLongestWaitMs = 0x7FFFFFFF;
constexpr char kMaxConnsName[] = "FCGI_MAX_CONNS";

uint16_t requestIdOf(const RequestRecord* record) { return record->requestId; }

// A client that has gone ends its exchange: every wait for the application that lasts longer than
// a second looks at the client's connection once a second (a quick answer costs no look at all).
bool clientStillConnected(void* record) {
  return serverAdapter.clientConnected(static_cast<RequestRecord*>(record)) != 0;
}
os::WaitWatch clientWatchOf(RequestRecord* record) { return os::WaitWatch{clientStillConnected, record}; }

// The time limits of one request at its application: every transfer waits at most ActivityTimeout
// (0: no limit), and all of them together RequestTimeout (0: no limit), which runs from the
// request's first byte to its application.
class TimeLimits {
 public:
  explicit TimeLimits(const registry::DispatchSettings& settings)
      : activitySeconds_(settings.activityTimeout), requestSeconds_(settings.requestTimeout) {}

  void start() {
    if (requestSeconds_ != 0 && deadlineMs_ == 0)
      deadlineMs_ = os::tickCountMs() + static_cast<uint64_t>(requestSeconds_) * 1000;
  }
  // How long the next transfer may wait.
  uint32_t waitMs() const {
    uint64_t wait = activitySeconds_ != 0 ? static_cast<uint64_t>(activitySeconds_) * 1000 : os::kNoTimeLimit;
    if (deadlineMs_ != 0) {
      const uint64_t now = os::tickCountMs();
      const uint64_t left = deadlineMs_ > now ? deadlineMs_ - now : 0;
      if (left < wait) wait = left;
    }
    if (wait == os::kNoTimeLimit) return os::kNoTimeLimit;
    return wait < kLongestWaitMs ? static_cast<uint32_t>(wait) : kLongestWaitMs;
  }
  bool requestLimitPassed() const { return deadlineMs_ != 0 && os::tickCountMs() >= deadlineMs_; }
  // Whether ActivityTimeout has passed since `lastActivityMs` (a tick count), or RequestTimeout.
  bool passedSince(uint64_t lastActivityMs) const {
    return requestLimitPassed() ||
           (activitySeconds_ != 0 && os::tickCountMs() - lastActivityMs >= static_cast<uint64_t>(activitySeconds_) * 1000);
  }
  uint32_t activitySeconds() const { return activitySeconds_; }
  uint32_t requestSeconds() const { return requestSeconds_; }

 private:
  uint32_t activitySeconds_;
  uint32_t requestSeconds_;
  uint64_t deadlineMs_ = 0;
};

// The answer, as the reader finds it, handed to the host. Body bytes are collected while reads
// that find their bytes at once are taken apart, and go to the host in one write before a read
// waits (or at the answer's end), so those reads cost one send, and nothing the client could have
// waits while the application works.
// A host may hold back what it was given (the head for the body's first bytes, the latest chunk
// for the body's end): a read after which more of the answer is to come ends with a write of no
// bytes, which lets everything go. A write the host refuses means the client has gone: nothing
// more is written.
class HostSink : public exchange::ResponseSink {
 public:
  explicit HostSink(RequestRecord* record) : record_(record) {}
  void headers(const char* statusText, char* headerLines) override {
    headersSent_ = true;
    serverAdapter.sendHeaders(record_, statusText, headerLines);
    hostMayHold_ = true;
  }
  void errorLine(const char* text, size_t length) override {
    const LogIdText id = logIdOf(record_);
    base::logLine(base::LogLevel::Warning, "[%s%s%s] %.*s", record_->bindPath, id.text[0] ? " " : "", id.text,
                  static_cast<int>(length), text);
  }
  void body(const char* bytes, size_t count) override {
    if (pending_.size() + count > kLargestResponseRead) flush();
    if (count >= kLargestResponseRead || !collect(bytes, count)) write(bytes, count);
  }
  void managementRecord(uint8_t type, const uint8_t* content, size_t length) override {
    if (type != fcgi::kGetValuesResult) return;
    fcgi::PairDecoder pairs(content, length);
    for (fcgi::NameValuePair pair; pairs.next(&pair);) {
      if (pair.nameLength != sizeof kMaxConnsName - 1 || std::memcmp(pair.name, kMaxConnsName, pair.nameLength) != 0)
        continue;
      char digits[12] = {};
      std::memcpy(digits, pair.value, pair.valueLength < sizeof digits - 1 ? pair.valueLength : sizeof digits - 1);
      maxConnections_ = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
      capacityAnswered_ = true;
    }
  }
  // `moreToCome`: the application's answer goes on after this read, so the host must not wait
  // for the rest of it to send what it has.
  void flush(bool moreToCome = false) {
    if (!pending_.empty()) write(pending_.chars(), pending_.size());
    pending_.clear();
    if (moreToCome && hostMayHold_) write("", 0);
  }

  bool headersSent() const { return headersSent_; }
  bool clientGone() const { return clientGone_; }
  uint64_t relayed() const { return relayed_; }
  bool capacityAnswered() const { return capacityAnswered_; }
  uint32_t maxConnections() const { return maxConnections_; }

 private:
  // Without the memory to collect them, the bytes go to the host at once, after those collected.
  bool collect(const char* bytes, size_t count) {
    if (pending_.append(bytes, count)) return true;
    flush();
    return false;
  }
  void write(const char* bytes, size_t count) {
    if (clientGone_) return;
    if (serverAdapter.writeBody(record_, bytes, static_cast<int>(count)) < 0) {
      clientGone_ = true;
      pending_.clear();
      return;
    }
    relayed_ += count;
    hostMayHold_ = count > 0;
  }

  RequestRecord* record_;
  base::ByteBuffer pending_;
  bool hostMayHold_ = false;  // something went to the host since its last write of no bytes
  bool headersSent_ = false;
  bool clientGone_ = false;
  uint64_t relayed_ = 0;
  bool capacityAnswered_ = false;
  uint32_t maxConnections_ = 0;
};

// The buffer of the reads from the application: small for small answers, doubled whenever a read
// filled it, up to kLargestResponseRead. Its room is the byte buffer's capacity; nothing is kept
// in it from one read to the next, so growing copies nothing.
class ReadBuffer {
 public:
  ReadBuffer() { (void)bytes_.reserve(kFirstResponseRead); }
  bool ready() const { return bytes_.capacity() > 0; }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.capacity(); }
  // A read that filled the buffer found more waiting than it could take. Without the memory to
  // grow, the reads keep their size.
  void noteRead(size_t count) {
    if (count < size() || size() >= kLargestResponseRead) return;
    (void)bytes_.reserve(size() * 2);
  }

 private:
  base::ByteBuffer bytes_;
};

// ---- The answer --------------------------------------------------------------------------------

enum class Reading { Complete, Ended, TimedOut, NotFastCgi, ClientGone, OutOfMemory };

// What the application sent that broke the protocol (NotFastCgi).
struct ProtocolFault {
  exchange::ResponseReader::Failure failure = exchange::ResponseReader::Failure::None;
  fcgi::RecordView record;  // the record's header, for the record-level failures
};

// The application's answer, through one reader and one read buffer for the whole exchange: taken
// by the request's writes while they wait (what the application has sent already), then read to
// its end once the request is sent. The dispatcher hears when the first byte came. Bytes after the
// end-request record fail the reader: they are not the response's, and the connection that holds
// them carries no other request. Records that lie whole in a read go to the sink from the read's
// own bytes.
class ResponseRelay {
 public:
  static constexpr uint64_t kLongestTake = 4 * kLargestResponseRead;

  ResponseRelay(RequestRecord* record, HostSink& sink, PoolLease& lease)
      : record_(record),
        sink_(sink),
        lease_(lease),
        reader_(base::tryMake<exchange::ResponseReader>(sink, record->requestId,
                                                        globalSettings.stderrToClient
                                                            ? exchange::StderrHandling::AsOutput
                                                            : exchange::StderrHandling::Log)) {}

  bool ready() const { return reader_ && input_.ready(); }
  // Nothing more is to be read: the answer is complete or broken, the connection ended, or the
  // client has gone.
  bool over() const {
    return ended_ || sink_.clientGone() || reader_->status() != exchange::ResponseReader::Status::NeedMore;
  }
  // What the application has sent already, taken without waiting, up to kLongestTake at a time
  // (a write that waits meanwhile gets its turn); true when any byte came.
  bool takeWaiting() {
    uint64_t taken = 0;
    for (int n; taken < kLongestTake && !over() && (n = readOnce(0, nullptr)) > 0;) taken += static_cast<uint64_t>(n);
    handOn();
    return taken != 0;
  }
  // Reads until the answer is over. The body bytes of reads that find their bytes at once collect
  // (up to kLargestResponseRead) and go to the host in one write when a read must wait, or at the end.
  Reading readToEnd(const TimeLimits& limits) {
    os::WaitWatch client = clientWatchOf(record_);
    client.beforeWaiting = &ResponseRelay::handOnBeforeWaiting;
    client.waitingContext = this;
    while (!over()) {
      const int n = readOnce(limits.waitMs(), &client);
      if (n == os::kTimedOut || n == os::kGivenUp) handOn();
      if (n == os::kTimedOut) return Reading::TimedOut;
      if (n == os::kGivenUp) return Reading::ClientGone;
    }
    if (sink_.clientGone()) return Reading::ClientGone;
    if (ended_) return Reading::Ended;
    return reader_->status() == exchange::ResponseReader::Status::Complete ? Reading::Complete : Reading::NotFastCgi;
  }
  uint64_t received() const { return received_; }
  // Why the answer was not taken, once readToEnd said NotFastCgi.
  ProtocolFault fault() const { return ProtocolFault{reader_->failure(), reader_->failedRecord()}; }

 private:
  // What the sink has collected goes to the host; while more of the answer is to come, the host
  // holds nothing back either.
  void handOn() { sink_.flush(reader_->status() == exchange::ResponseReader::Status::NeedMore); }
  // Before a read waits: nothing the client could have is kept from it meanwhile.
  static bool handOnBeforeWaiting(void* self) {
    auto* relay = static_cast<ResponseRelay*>(self);
    relay->handOn();
    return !relay->sink_.clientGone();
  }

  // One read: its count, 0 once the connection ended (or failed), kTimedOut or kGivenUp. The body
  // bytes go to the host once the answer is over; until then, when a read waits (see readToEnd).
  int readOnce(uint32_t waitMs, const os::WaitWatch* watch) {
    const int n = os::readWithin(record_->connection, input_.data(), static_cast<int>(input_.size()), waitMs, watch);
    if (n == os::kTimedOut || n == os::kGivenUp) return n;
    if (n <= 0) {
      reader_->endOfInput();
      ended_ = true;
      handOn();
      return 0;
    }
    if (received_ == 0) noteAnswerBegan(lease_);
    received_ += static_cast<uint64_t>(n);
    reader_->feed(input_.data(), static_cast<size_t>(n));
    // The answer's first read goes to the host at once (its head and first bytes reach the client
    // as early as they can); later ones collect while reads find their bytes at once.
    const bool firstRead = received_ == static_cast<uint64_t>(n);
    if (firstRead || reader_->status() != exchange::ResponseReader::Status::NeedMore) handOn();
    input_.noteRead(static_cast<size_t>(n));
    return n;
  }

  RequestRecord* record_;
  HostSink& sink_;
  PoolLease& lease_;
  std::unique_ptr<exchange::ResponseReader> reader_;
  ReadBuffer input_;
  uint64_t received_ = 0;
  bool ended_ = false;
};

// ---- The request's records ----------------------------------------------------------------------

// How far the request got. NothingTaken: its first write was refused, before any byte went;
// ClientGone: the client left while a write waited; AnswerOver: the answer ended (complete, broken
// or with the connection) while the request was still being written, which then stopped.
enum class Sending { Sent, NothingTaken, FirstWriteFailed, WriteFailed, TimedOut, ClientGone, AnswerOver, OutOfMemory };

Sending sendingOf(os::Sent sent, bool first) {
  switch (sent) {
    case os::Sent::All: return Sending::Sent;
    case os::Sent::TimedOut: return Sending::TimedOut;
    case os::Sent::GivenUp: return Sending::ClientGone;
    case os::Sent::Refused:
      if (first) return Sending::NothingTaken;
      break;
    case os::Sent::Failed: break;
  }
  return first ? Sending::FirstWriteFailed : Sending::WriteFailed;
}

// The watch of the request's writes. An application may answer before it has read its input, and
// then wait, as the write does, for the other side to take bytes; so each slice of a write's wait
// takes what the application has sent, and hands it to the client at once. The slices are short
// while the answer flows and grow while nothing comes; a write that finishes at once never asks.
// The write is given up once the answer is over, once the client has gone (looked at about once a
// second), or once neither side has moved for the pool's ActivityTimeout (or RequestTimeout has
// passed): every write, and every byte of the answer, counts as activity.
class DuplexWatch {
 public:
  enum class Stop { None, AnswerOver, ClientGone, TimedOut };

  DuplexWatch(RequestRecord* record, ResponseRelay& relay, const TimeLimits& limits)
      : relay_(relay), limits_(limits), client_(clientWatchOf(record)), paced_(&client_) {
    watch_.stillWanted = &DuplexWatch::stillWanted;
    watch_.context = this;
    watch_.sliceMs = kFirstSliceMs;
  }
  DuplexWatch(const DuplexWatch&) = delete;
  DuplexWatch& operator=(const DuplexWatch&) = delete;

  // Writes `count` bytes, the answer taken while it waits; `first`: the request's first write.
  Sending write(int fd, const void* bytes, size_t count, bool first) {
    lastActivityMs_ = os::tickCountMs();
    stop_ = Stop::None;
    const os::Sent sent = os::writeAllWithin(fd, bytes, count, os::kNoTimeLimit, &watch_);
    if (sent != os::Sent::GivenUp) return sendingOf(sent, first);
    switch (stop_) {
      case Stop::AnswerOver: return Sending::AnswerOver;
      case Stop::TimedOut: return Sending::TimedOut;
      case Stop::ClientGone:
      case Stop::None: break;
    }
    return Sending::ClientGone;
  }
  // Between two writes that did not wait: what the application has sent already (an answer given
  // before the whole body was read ends the body there, also where no write ever waits), and the
  // client, about once a second.
  Sending betweenWrites() {
    if (relay_.takeWaiting()) lastActivityMs_ = os::tickCountMs();
    if (relay_.over()) return Sending::AnswerOver;
    return paced_.stillWanted() ? Sending::Sent : Sending::ClientGone;
  }

 private:
  static constexpr uint32_t kFirstSliceMs = 20;
  static constexpr uint32_t kFlowingSliceMs = 1;
  static constexpr uint32_t kLongestSliceMs = 250;

  static bool stillWanted(void* self) { return static_cast<DuplexWatch*>(self)->check(); }
  bool check() {
    if (relay_.takeWaiting()) {
      lastActivityMs_ = os::tickCountMs();
      watch_.sliceMs = kFlowingSliceMs;
    } else if (watch_.sliceMs < kLongestSliceMs) {
      watch_.sliceMs = watch_.sliceMs * 2 < kLongestSliceMs ? watch_.sliceMs * 2 : kLongestSliceMs;
    }
    if (relay_.over()) stop_ = Stop::AnswerOver;
    else if (!paced_.stillWanted()) stop_ = Stop::ClientGone;
    else if (limits_.passedSince(lastActivityMs_)) stop_ = Stop::TimedOut;
    return stop_ == Stop::None;
  }

  ResponseRelay& relay_;
  const TimeLimits& limits_;
  const os::WaitWatch client_;
  os::PacedWatch paced_;
  os::WaitWatch watch_;
  uint64_t lastActivityMs_ = 0;
  Stop stop_ = Stop::None;
};

// FCGI_GET_VALUES asking for FCGI_MAX_CONNS, before the first request on a pool's shared endpoint.
bool appendCapacityQuestion(base::ByteBuffer& outgoing) {
  uint8_t pair[fcgi::kLongestPairLengths + sizeof kMaxConnsName];
  const size_t length = fcgi::encodePair(pair, kMaxConnsName, sizeof kMaxConnsName - 1, "", 0);
  return fcgi::appendRecord(outgoing, fcgi::kGetValues, fcgi::kNullRequestId, pair, length);
}

bool appendBeginRequest(const RequestRecord* record, base::ByteBuffer& outgoing) {
  uint8_t bytes[fcgi::kBeginRequestRecordLength];
  fcgi::encodeBeginRequest(bytes, requestIdOf(record), static_cast<uint16_t>(record->role), record->keepConnection != 0);
  return outgoing.append(bytes, sizeof bytes);
}

// The writers of the request only collect records: the exchange writes them, with its time limits.
bool openCollectingWriter(fcgi::RecordWriter& writer, const RequestRecord* record, uint8_t type,
                          base::ByteBuffer& outgoing, size_t room = kRecordContentRoom) {
  if (!writer.open(type, requestIdOf(record), room, nullptr, record->connection)) return false;
  writer.collectInto(&outgoing);
  return true;
}

bool appendParams(const RequestRecord* record, base::ByteBuffer& outgoing) {
  fcgi::RecordWriter writer;
  return openCollectingWriter(writer, record, fcgi::kParams, outgoing,
                              exchange::paramsRecordRoom(record->variables, kRecordContentRoom)) &&
         exchange::writeVariables(writer, record->variables) && writer.close();
}

// The input records of the body (none but the empty one that ends the stream when there is no
// body: applications that read their input to its end, or start only once it is complete, wait
// for it), framed into `outgoing`.
bool appendStdin(const RequestRecord* record, base::ByteBuffer& outgoing) {
  fcgi::RecordWriter writer;
  return openCollectingWriter(writer, record, fcgi::kStdin, outgoing, kStdinContentRoom) &&
         exchange::writeRequestBody(writer, record->bodyBuffer, record->bodyBufferLength, nullptr,
                                    record->contentLength) &&
         writer.close();
}

// The records of a body in a file, collected and written about four full records at a time,
// through the request's duplex watch; between writes that did not wait, the client is looked at
// about once a second, so that the upload of a client that has gone stops.
class FileBodySender {
 public:
  FileBodySender(RequestRecord* record, DuplexWatch& duplex) : record_(record), duplex_(duplex) {}

  Sending send() {
    fcgi::RecordWriter writer;
    if (!openCollectingWriter(writer, record_, fcgi::kStdin, pending_, kStdinContentRoom)) return Sending::OutOfMemory;
    const bool framed = exchange::writeRequestBody(writer, record_->bodyBuffer, record_->bodyBufferLength,
                                                   record_->bodyFile, record_->contentLength, &FileBodySender::progress,
                                                   this) &&
                        writer.close();
    if (result_ != Sending::Sent) return result_;
    if (!framed) return Sending::OutOfMemory;
    return write();
  }

 private:
  static bool progress(void* self) {
    auto* sender = static_cast<FileBodySender*>(self);
    return sender->pending_.size() < kHeldStdinBytes || sender->write() == Sending::Sent;
  }
  Sending write() {
    if (pending_.empty()) return Sending::Sent;
    result_ = duplex_.betweenWrites();
    if (result_ == Sending::Sent) result_ = duplex_.write(record_->connection, pending_.data(), pending_.size(), false);
    pending_.clear();
    return result_;
  }

  RequestRecord* record_;
  DuplexWatch& duplex_;
  base::ByteBuffer pending_;
  Sending result_ = Sending::Sent;
};

// The request's records, its answer taken by `relay` while a write waits.
Sending sendRequest(RequestRecord* record, bool askCapacity, const TimeLimits& limits, ResponseRelay& relay) {
  base::ByteBuffer outgoing;
  const bool bodyInFile = record->bodyFile != nullptr;
  if ((askCapacity && !appendCapacityQuestion(outgoing)) || !appendBeginRequest(record, outgoing) ||
      !appendParams(record, outgoing) || (!bodyInFile && !appendStdin(record, outgoing)))
    return Sending::OutOfMemory;
  DuplexWatch duplex(record, relay, limits);
  const Sending first = duplex.write(record->connection, outgoing.data(), outgoing.size(), true);
  if (first != Sending::Sent || !bodyInFile) return first;
  return FileBodySender(record, duplex).send();
}

// What a protocol failure says the application sent, for the request's failure line.
void describeFault(const ProtocolFault& fault, uint16_t requestId, char* out, size_t room) {
  using Failure = exchange::ResponseReader::Failure;
  const unsigned type = fault.record.type, id = fault.record.requestId;
  switch (fault.failure) {
    case Failure::ForeignType:
      std::snprintf(out, room, "a record of type %u, which no answer has", type);
      return;
    case Failure::ForeignRequestId:
      std::snprintf(out, room, "a record of type %u for request id %u on the connection of request id %u", type, id,
                    static_cast<unsigned>(requestId));
      return;
    case Failure::ForeignVersion:
      std::snprintf(out, room, "a record of version %u", static_cast<unsigned>(fault.record.version));
      return;
    case Failure::AfterEnd: std::snprintf(out, room, "bytes after the end of its answer"); return;
    default: break;  // the header block's failures have words of their own (headerFailureText)
  }
  std::snprintf(out, room, "an answer that is not FastCGI");
}

// The log's words for an answer whose header block the client cannot be given; null for the
// other failures.
const char* headerFailureText(exchange::ResponseReader::Failure failure) {
  static_assert(exchange::kHeaderBlockLimit == 65536, "the text below names the limit");
  using Failure = exchange::ResponseReader::Failure;
  switch (failure) {
    case Failure::HeaderTooLarge: return "the application's header block does not end within 65536 bytes";
    case Failure::NoHeaderBlock: return "the application's answer has no header block ended by a blank line";
    case Failure::BadHeaderLine: return "a line of the application's header block is not \"Name: value\"";
    case Failure::BadStatus: return "the application's status is not three digits from 100 to 999";
    case Failure::EmptyAnswer: return "the application's answer is empty: no output before its end-request record";
    default: return nullptr;
  }
}

void sendAbortRequest(RequestRecord* record) {
  uint8_t bytes[fcgi::kHeaderLength];
  fcgi::encodeRecordHeader(bytes, fcgi::kAbortRequest, requestIdOf(record), 0, 0);
  (void)os::writeAllWithin(record->connection, bytes, sizeof bytes, kAbortWriteMs);
}

// ---- One request, from its connection to its end ------------------------------------------------

// What the status page shows with a pipe pool's process while it serves the request.
void noteRequestOf(const RequestRecord* record, PoolLease& lease) {
  if (!lease.process) return;
  char request[kServedRequestRoom];
  requestTargetOf(record, request, sizeof request);
  noteRequestBegan(lease, request);
}

class ExchangeRun {
 public:
  explicit ExchangeRun(RequestRecord* record) : record_(record) {}

  bool run() {
    for (;;) {
      if (!obtain()) return false;
      if (!limits_) limits_.emplace(lease_.settings);
      limits_->start();
      const Outcome outcome = once();
      if (outcome == Outcome::Served || outcome == Outcome::ServedBodyCut) {
        noteRequestServed(lease_);
        returnConnection(lease_, outcome == Outcome::Served ? Return::Keep : Return::Close);
        return true;
      }
      // Nothing of the answer has reached the client: the request goes again, on another connection.
      if (maySendAgain(outcome) && rewindBody()) {
        sentAgain_ = true;
        returnConnection(lease_, Return::Stale);
        continue;
      }
      return failAfterConnecting(outcome);
    }
  }

 private:
  // ClosedBeforeSent: the connection was closed before the application took a byte of the request.
  // ClosedBeforeAnswer: it was closed after the request was sent, before any byte of the answer.
  // ServedBodyCut: served by an answer that ended before the application took all of its body.
  enum class Outcome {
    Served,
    ServedBodyCut,
    ClosedBeforeSent,
    ClosedBeforeAnswer,
    TimedOut,
    WriteTimedOut,
    ClientGone,
    Ended,
    NotFastCgi,
    OutOfMemory
  };

  // A request goes again at most once: when its application cannot have seen any of it, or when
  // it is one that may be carried out twice (GET or HEAD, without a body), nothing of its answer
  // came, and its connection was a kept one (whose process may have ended between two requests,
  // just after it was looked at). A request that was read may have been carried out; one that
  // made its process end is not handed to another process to end that one too.
  bool maySendAgain(Outcome outcome) const {
    if (sentAgain_) return false;
    if (outcome == Outcome::ClosedBeforeSent) return true;
    return outcome == Outcome::ClosedBeforeAnswer && lease_.reused && safeToRepeat();
  }
  bool safeToRepeat() const {
    const char* method = record_->method ? record_->method : "";
    return record_->contentLength == 0 && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0);
  }

  // A connection from the pool's dispatcher; false (reported) when there is none.
  bool obtain() {
    uint32_t error = 0;
    const os::WaitWatch client = clientWatchOf(record_);
    switch (obtainConnection(dispatcherOf(record_->pool), record_->bindPath, record_->impersonationToken, lease_, error, &client)) {
      case Obtained::Connection:
        noteRequestOf(record_, lease_);
        record_->connection = lease_.fd;
        record_->requestId = lease_.requestId;
        record_->keepConnection = lease_.keep ? 1 : 0;
        return true;
      case Obtained::Busy:
        answerUnavailable(1);
        reportRequestFailure(record_, FailureCause::Busy, "503",
                             "every process of the pool stayed busy for %lu s (QueueTimeout); raise MaxServers or "
                             "QueueTimeout, or make the requests shorter",
                             static_cast<unsigned long>(lease_.settings.queueTimeout));
        return false;
      case Obtained::ServersUnavailable:  // [servers]
        answerUnavailable(lease_.retryAfterSeconds);
        reportRequestFailure(record_, FailureCause::Busy, "503",
                             "no server of the application took it within %lu s (QueueTimeout): each was down or "
                             "at its MaxConnections",
                             static_cast<unsigned long>(lease_.settings.queueTimeout));
        return false;
      case Obtained::PoolWaits: {
        const uint32_t seconds = poolRetryAfterSeconds(record_->pool);
        answerUnavailable(seconds);
        reportPoolWaits(record_, seconds);
        return false;
      }
      case Obtained::NoConnection:
        record_->errorCode = error != 0 ? static_cast<int32_t>(error) : 1;
        reportConnectFailure(record_);
        return false;
      case Obtained::OutOfMemory:
        record_->errorCode = 1;
        reportRequestFailure(record_, FailureCause::Other, "502", "memory ran out for its connection");
        return false;
      case Obtained::ClientGone:
        record_->errorCode = 1;
        reportRequestFailure(record_, FailureCause::ClientGone, nullptr,
                             "the client went away while the request waited for a process of the pool");
        return false;
    }
    return false;
  }

  void answerUnavailable(uint32_t retryAfterSeconds) {
    record_->errorCode = 1;
    record_->answerStatus = 503;
    record_->retryAfterSeconds = retryAfterSeconds;
  }

  // The request on the connection: sent, its answer taken while the writes wait, and read to its end.
  Outcome once() {
    HostSink sink(record_);
    ResponseRelay relay(record_, sink, lease_);
    headersSent_ = false;
    if (!relay.ready()) return Outcome::OutOfMemory;
    const Sending sent = sendRequest(record_, lease_.askCapacity, *limits_, relay);
    headersSent_ = sink.headersSent();
    relayed_ = sink.relayed();
    if (sent == Sending::OutOfMemory) return Outcome::OutOfMemory;
    if (sent == Sending::TimedOut) return Outcome::WriteTimedOut;
    if (sent == Sending::ClientGone) return Outcome::ClientGone;
    // A connection whose process has gone, or closed it, since it was looked at takes no byte; an
    // application that answered early and closed has its answer read all the same.
    const bool closedBeforeSent = sent == Sending::NothingTaken && os::isClosedConnectionError(os::lastSystemError());
    const Reading read = relay.readToEnd(*limits_);
    headersSent_ = sink.headersSent();
    relayed_ = sink.relayed();
    if (read == Reading::NotFastCgi) fault_ = relay.fault();
    if (lease_.askCapacity)
      noteCapacityAnswer(lease_, sink.capacityAnswered(), sink.maxConnections(), read == Reading::Complete);
    switch (read) {
      // A request not sent whole leaves its connection in the middle of a stream: not kept.
      case Reading::Complete: return sent == Sending::Sent ? Outcome::Served : Outcome::ServedBodyCut;
      case Reading::Ended:
        if (relay.received() != 0) return Outcome::Ended;
        return closedBeforeSent ? Outcome::ClosedBeforeSent : Outcome::ClosedBeforeAnswer;
      case Reading::TimedOut: return Outcome::TimedOut;
      case Reading::ClientGone: return Outcome::ClientGone;
      case Reading::NotFastCgi: return Outcome::NotFastCgi;
      case Reading::OutOfMemory: return Outcome::OutOfMemory;
    }
    return Outcome::NotFastCgi;
  }

  // A body in a file is read again from its start; one in memory is there as it was.
  bool rewindBody() { return !record_->bodyFile || std::fseek(record_->bodyFile, 0, SEEK_SET) == 0; }

  // What the client gets for a failure once a connection was had: nothing (the host's 502, or a
  // response cut where one had begun) unless a time limit passed before any head (504).
  const char* hostAnswer() const { return headersSent_ ? "response cut" : "502"; }

  bool failAfterConnecting(Outcome outcome) {
    record_->errorCode = 1;
    sendAbortRequest(record_);
    const bool timedOut = outcome == Outcome::TimedOut || outcome == Outcome::WriteTimedOut;
    if (timedOut) {
      const uint32_t processId = lease_.processId;
      returnConnection(lease_, Return::Hung);
      reportTimeLimit(processId, outcome == Outcome::WriteTimedOut);
    } else {
      processId_ = lease_.processId;
      returnConnection(lease_, outcome == Outcome::ClientGone ? Return::Abandoned : Return::Close);
      reportFailure(outcome);
    }
    record_->connection = -1;
    return false;
  }

  // `whileSending`: the limit passed while the request was being written.
  void reportTimeLimit(uint32_t processId, bool whileSending) {
    if (!headersSent_) record_->answerStatus = 504;
    char process[64] = "";
    if (processId != 0)
      std::snprintf(process, sizeof process, "; its process [%lu] was told to stop and ended",
                    static_cast<unsigned long>(processId));
    const char* answer = headersSent_ ? "response cut" : "504";
    if (limits_ && limits_->requestLimitPassed())
      reportRequestFailure(record_, FailureCause::TimeLimit, answer, "the request took longer than %lu s (RequestTimeout)%s",
                           static_cast<unsigned long>(limits_->requestSeconds()), process);
    else
      reportRequestFailure(record_, FailureCause::TimeLimit, answer,
                           "the application %s for %lu s (ActivityTimeout)%s",
                           !whileSending                   ? "took nothing and sent nothing"
                           : record_->contentLength != 0 ? "stopped reading its body and sent nothing"
                                                           : "stopped reading its request and sent nothing",
                           static_cast<unsigned long>(limits_ ? limits_->activitySeconds() : 0), process);
  }

  // " (process [1234])" when the failed connection's process is known, else nothing.
  struct ProcessText {
    char text[32] = "";
  };
  ProcessText processText() const {
    ProcessText shown;
    if (processId_ != 0)
      std::snprintf(shown.text, sizeof shown.text, " (process [%lu])", static_cast<unsigned long>(processId_));
    return shown;
  }

  void reportFailure(Outcome outcome) {
    switch (outcome) {
      case Outcome::ClientGone:
        if (relayed_ == 0)
          reportRequestFailure(record_, FailureCause::ClientGone, nullptr,
                               "the client went away before any of the answer reached it; the request was aborted");
        else
          reportRequestFailure(record_, FailureCause::ClientGone, nullptr,
                               "the client went away after %llu bytes of the answer; the request was aborted",
                               static_cast<unsigned long long>(relayed_));
        return;
      case Outcome::Ended:
        reportRequestFailure(record_, FailureCause::Other, hostAnswer(),
                             "the application closed the connection before the end of its answer");
        return;
      case Outcome::ClosedBeforeSent:
        reportRequestFailure(record_, FailureCause::Other, hostAnswer(),
                             "the application%s closed the connection before it took any of the request%s",
                             processText().text, sentAgain_ ? ", also when it was sent again" : "");
        return;
      case Outcome::ClosedBeforeAnswer:
        reportRequestFailure(record_, FailureCause::Other, hostAnswer(),
                             "the application%s closed the connection before any byte of its answer%s",
                             processText().text,
                             sentAgain_       ? ", also when the request was sent again"
                             : safeToRepeat() ? ""
                                              : "; the request was not sent again, as it may have been carried out");
        return;
      case Outcome::NotFastCgi: {
        if (const char* cause = headerFailureText(fault_.failure)) {
          reportRequestFailure(record_, FailureCause::Other, hostAnswer(), "%s", cause);
          return;
        }
        char sent[160];
        describeFault(fault_, record_->requestId, sent, sizeof sent);
        reportRequestFailure(record_, FailureCause::Other, hostAnswer(),
                             "the application%s broke the protocol: it sent %s; its connection was closed",
                             processText().text, sent);
        return;
      }
      case Outcome::OutOfMemory:
        reportRequestFailure(record_, FailureCause::Other, hostAnswer(), "memory ran out");
        return;
      case Outcome::Served:
      case Outcome::ServedBodyCut:
      case Outcome::TimedOut:
      case Outcome::WriteTimedOut:
        return;
    }
  }

  RequestRecord* record_;
  PoolLease lease_;
  std::optional<TimeLimits> limits_;
  bool headersSent_ = false;
  bool sentAgain_ = false;
  uint64_t relayed_ = 0;
  uint32_t processId_ = 0;  // of the connection that failed, for its line
  ProtocolFault fault_;
};

}  // namespace

int runExchange(RequestRecord* record) {
  record->errorCode = 0;
  record->role = fcgi::kRoleResponder;
  record->keepConnection = 0;
  record->answerStatus = 0;
  ExchangeRun run(record);
  return run.run() ? 1 : 0;
}
