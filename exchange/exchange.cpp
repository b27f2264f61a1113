#include "exchange/exchange.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "appmgr/app_manager.h"
#include "base/log.h"
#include "base/memory.h"
#include "exchange/request_writer.h"
#include "exchange/response_reader.h"
#include "fcgi/record.h"
#include "fcgi/record_writer.h"
#include "os_win32/calling_thread.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/transport_write.h"

namespace {

// Records of the request carry at most 8184 content bytes, the content of an 8192-byte buffer.
constexpr size_t kStreamBufferSize = 8192;
constexpr size_t kRecordContentRoom = kStreamBufferSize - fcgi::kHeaderLength;
// A large body goes to the application eight full records per transport write.
constexpr size_t kHeldStdinBytes = 8 * kStreamBufferSize + 16;
constexpr uint32_t kBusyRetryPauseMs = 1000;
// One read from the application takes what its pipe holds, up to kLargestResponseRead.
constexpr size_t kFirstResponseRead = 16384;
constexpr size_t kLargestResponseRead = 262144;

uint16_t requestIdOf(const RequestRecord* record) { return exchange::requestIdFor(record->host); }

// The answer, as the reader finds it, handed to the host. Body bytes are collected while one
// read's records are taken apart and go to the host in one write before the next read, so a
// read that brought several records costs one send, and nothing waits while the application is.
// A host may hold the head back for the body's first bytes: a read that brought the head and no
// body ends with a write of no bytes, which lets the head go.
class HostSink : public exchange::ResponseSink {
 public:
  explicit HostSink(RequestRecord* record) : record_(record) {}
  void headers(const char* statusText, char* headerLines) override {
    serverAdapter.sendHeaders(record_, statusText, headerLines);
    headOnly_ = true;
  }
  void errorLine(const char* text, size_t length) override {
    base::logLine(base::LogLevel::Warning, "[%s] %.*s", record_->bindPath, static_cast<int>(length), text);
  }
  void body(const char* bytes, size_t count) override {
    if (pending_.size() + count > kLargestResponseRead) flush();
    if (count >= kLargestResponseRead || !collect(bytes, count)) write(bytes, count);
  }
  void flush() {
    if (!pending_.empty() || headOnly_) write(pending_.empty() ? "" : pending_.chars(), pending_.size());
    pending_.clear();
  }

 private:
  // Without the memory to collect them, the bytes go to the host at once, after those collected.
  bool collect(const char* bytes, size_t count) {
    if (pending_.append(bytes, count)) return true;
    flush();
    return false;
  }
  void write(const char* bytes, size_t count) {
    serverAdapter.writeBody(record_, bytes, static_cast<int>(count));
    headOnly_ = false;
  }

  RequestRecord* record_;
  base::ByteBuffer pending_;
  bool headOnly_ = false;  // the head went to the host, no body byte yet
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

}  // namespace

int connectToApplication(RequestRecord* record) {
  char* bindPath = const_cast<char*>(record->bindPath);
  record->connection = OS_FcgiConnect(bindPath);
  uint32_t error = record->connection < 0 ? os::lastSystemError() : 0;
  topUpPool(record->bindPath);
  if (record->connection >= 0) return 1;
  if (os::isPipeBusyError(error)) {
    // The pause must not run under the client's identity, and the grown pool gets one chance.
    os::revertToProcessIdentity();
    growPool(record->bindPath);
    os::pauseFor(kBusyRetryPauseMs);
    if (record->impersonationToken) os::impersonateToken(record->impersonationToken);
    record->connection = OS_FcgiConnect(bindPath);
    if (record->connection >= 0) return 1;
    error = os::lastSystemError();
  }
  base::logLine(base::LogLevel::Error, "tid %d Could not connect to %s", static_cast<int>(os::currentThreadId()),
                record->bindPath);
  record->errorCode = error != 0 ? static_cast<int32_t>(error) : 1;
  record->connection = -1;
  return 0;
}

namespace {

bool appendBeginRequest(const RequestRecord* record, base::ByteBuffer& outgoing) {
  uint8_t bytes[fcgi::kBeginRequestRecordLength];
  fcgi::encodeBeginRequest(bytes, requestIdOf(record), static_cast<uint16_t>(record->role), record->keepConnection != 0);
  return outgoing.append(bytes, sizeof bytes);
}

bool openWriter(fcgi::RecordWriter& writer, const RequestRecord* record, uint8_t type,
                size_t room = kRecordContentRoom) {
  return writer.open(type, requestIdOf(record), room, os::writeAllToTransport, record->connection);
}

bool appendParams(const RequestRecord* record, base::ByteBuffer& outgoing) {
  fcgi::RecordWriter writer;
  if (!openWriter(writer, record, fcgi::kParams, exchange::paramsRecordRoom(record->variables, kRecordContentRoom)))
    return false;
  writer.collectInto(&outgoing);
  return exchange::writeVariables(writer, record->variables) && writer.close();
}

// The input records of the body (none but the empty one that ends the stream when there is no
// body: applications that read their input to its end, or start only once it is complete, wait
// for it), framed into `outgoing`.
bool appendStdin(const RequestRecord* record, base::ByteBuffer& outgoing) {
  fcgi::RecordWriter writer;
  if (!openWriter(writer, record, fcgi::kStdin)) return false;
  writer.collectInto(&outgoing);
  return exchange::writeRequestBody(writer, record->bodyBuffer, record->bodyBufferLength, nullptr,
                                    record->contentLength) &&
         writer.close();
}

// The input records of a body in a file, written to the connection eight full records at a time.
Sending sendStdinFromFile(const RequestRecord* record) {
  fcgi::RecordWriter writer;
  if (!openWriter(writer, record, fcgi::kStdin)) return Sending::OutOfMemory;
  // Without the memory to hold them, the records go out one per write: the same bytes.
  (void)writer.holdFullRecords(kHeldStdinBytes);
  bool written = exchange::writeRequestBody(writer, record->bodyBuffer, record->bodyBufferLength, record->bodyFile,
                                            record->contentLength) &&
                 writer.close();
  return written ? Sending::Sent : Sending::WriteFailed;
}

}  // namespace

Sending sendRequest(RequestRecord* record) {
  base::ByteBuffer outgoing;
  const bool bodyInFile = record->bodyFile != nullptr;
  if (!appendBeginRequest(record, outgoing) || !appendParams(record, outgoing) ||
      (!bodyInFile && !appendStdin(record, outgoing)))
    return Sending::OutOfMemory;
  if (!os::writeAllToTransport(record->connection, outgoing.data(), outgoing.size())) return Sending::WriteFailed;
  return bodyInFile ? sendStdinFromFile(record) : Sending::Sent;
}

int readResponse(RequestRecord* record) {
  HostSink sink(record);
  ReadBuffer input;
  const exchange::StderrHandling stderrHandling =
      globalSettings.stderrToClient ? exchange::StderrHandling::AsOutput : exchange::StderrHandling::Log;
  std::unique_ptr<exchange::ResponseReader> reader = base::tryMake<exchange::ResponseReader>(sink, stderrHandling);
  if (!reader || !input.ready()) return 0;
  // Bytes after the end-request record are left unread by the reader: they are not the response's.
  // Records that lie whole in a read go to the sink from the read's own bytes.
  while (reader->status() == exchange::ResponseReader::Status::NeedMore) {
    int n = OS_Read(record->connection, reinterpret_cast<char*>(input.data()), static_cast<int>(input.size()));
    if (n <= 0) {
      reader->endOfInput();
      return 0;
    }
    reader->feed(input.data(), static_cast<size_t>(n));
    sink.flush();
    input.noteRead(static_cast<size_t>(n));
  }
  return reader->status() == exchange::ResponseReader::Status::Complete ? 1 : 0;
}

int sendAbortRequest(RequestRecord* record) {
  uint8_t bytes[fcgi::kHeaderLength];
  fcgi::encodeRecordHeader(bytes, fcgi::kAbortRequest, requestIdOf(record), 0, 0);
  return os::writeAllToTransport(record->connection, bytes, sizeof bytes) ? 1 : 0;
}

int runExchange(RequestRecord* record) {
  record->errorCode = 0;
  record->role = fcgi::kRoleResponder;
  record->keepConnection = 0;
  if (!connectToApplication(record)) return 0;
  // An application may answer before it has read the whole request and close the connection,
  // which fails the write of the rest: what it sent is still its answer.
  bool served = sendRequest(record) != Sending::OutOfMemory && readResponse(record);
  if (!served) {
    record->errorCode = 1;
    sendAbortRequest(record);
  }
  OS_Close(record->connection);
  record->connection = -1;
  return served ? 1 : 0;
}
