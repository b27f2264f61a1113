#include "exchange/exchange.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "appmgr/app_manager.h"
#include "exchange/fcgi_record.h"
#include "exchange/request_writer.h"
#include "exchange/response_reader.h"
#include "fcgx/fcgiapp.h"
#include "fcgx/stream.h"
#include "fcgx/transport_write.h"
#include "os_win32/os_fcgi.h"

namespace {

constexpr int kStreamBufferSize = 8192;
// A large body goes to the application eight full records per transport write.
constexpr int kHeldStdinBytes = 8 * kStreamBufferSize + 16;
constexpr DWORD kBusyRetryPauseMs = 1000;
// One read from the application takes what its pipe holds, up to kLargestResponseRead.
constexpr size_t kFirstResponseRead = 16384;
constexpr size_t kLargestResponseRead = 262144;

uint16_t requestIdOf(const RequestRecord* record) { return exchange::requestIdFor(record->host); }

struct StreamCloser {
  void operator()(FCGX_Stream* stream) const {
    FCGX_FClose(stream);
    FCGX_FreeStream(&stream);
  }
};
// Closing sends what is buffered and the empty record that ends the stream; its result is left
// to the stages after it, which fail on a broken connection.
using ClosingStream = std::unique_ptr<FCGX_Stream, StreamCloser>;

ClosingStream openWriter(const RequestRecord* record, int type) {
  return ClosingStream(FCGX_CreateWriter(record->connection, requestIdOf(record), kStreamBufferSize, type));
}

bool writeWhole(int connection, const uint8_t* bytes, int count) {
  return OS_Write(connection, reinterpret_cast<char*>(const_cast<uint8_t*>(bytes)), count) == count;
}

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
  void body(const char* bytes, size_t count) override {
    if (pending_.size() + count > kLargestResponseRead) flush();
    if (count >= kLargestResponseRead || !collect(bytes, count)) write(bytes, count);
  }
  void flush() {
    if (!pending_.empty() || headOnly_) write(pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  bool collect(const char* bytes, size_t count) {
    try {
      pending_.append(bytes, count);
      return true;
    } catch (const std::bad_alloc&) {
      flush();
      return false;
    }
  }
  void write(const char* bytes, size_t count) {
    serverAdapter.writeBody(record_, bytes, static_cast<int>(count));
    headOnly_ = false;
  }

  RequestRecord* record_;
  std::string pending_;
  bool headOnly_ = false;  // the head went to the host, no body byte yet
};

// The buffer of the reads from the application: small for small answers, doubled whenever a read
// filled it, up to kLargestResponseRead.
class ReadBuffer {
 public:
  bool ready() const { return bytes_ != nullptr; }
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  // A read that filled the buffer found more waiting than it could take.
  void noteRead(size_t count) {
    if (count < size_ || size_ >= kLargestResponseRead) return;
    std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[size_ * 2]);
    if (!larger) return;
    bytes_ = std::move(larger);
    size_ *= 2;
  }

 private:
  size_t size_ = kFirstResponseRead;
  std::unique_ptr<uint8_t[]> bytes_{new (std::nothrow) uint8_t[kFirstResponseRead]};
};

}  // namespace

int connectToApplication(RequestRecord* record) {
  char* bindPath = const_cast<char*>(record->bindPath);
  record->connection = OS_FcgiConnect(bindPath);
  DWORD error = record->connection < 0 ? GetLastError() : 0;
  topUpPool(record->bindPath);
  if (record->connection >= 0) return 1;
  if (error == ERROR_PIPE_BUSY) {
    // The pause must not run under the client's identity, and the grown pool gets one chance.
    RevertToSelf();
    growPool(record->bindPath);
    Sleep(kBusyRetryPauseMs);
    if (record->impersonationToken) ImpersonateLoggedOnUser(static_cast<HANDLE>(record->impersonationToken));
    record->connection = OS_FcgiConnect(bindPath);
    if (record->connection >= 0) return 1;
    error = GetLastError();
  }
  std::fprintf(stderr, "tid %d Could not connect to %s\n", static_cast<int>(GetCurrentThreadId()), record->bindPath);
  record->errorCode = error != 0 ? static_cast<int32_t>(error) : 1;
  record->connection = -1;
  return 0;
}

namespace {

void appendBeginRequest(const RequestRecord* record, std::string& outgoing) {
  uint8_t bytes[16];
  fcgi::encodeBeginRequest(bytes, requestIdOf(record), static_cast<uint16_t>(record->role), record->keepConnection != 0);
  outgoing.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool appendParams(const RequestRecord* record, std::string& outgoing) {
  ClosingStream stream = openWriter(record, fcgi::kParams);
  if (!stream) return false;
  fcgx::collectRecordsInto(stream.get(), &outgoing);
  return exchange::writeVariables(stream.get(), record->variables) && FCGX_FClose(stream.get()) == 0;
}

// The input records of the body, framed into `outgoing` when it is given, else written to the
// connection eight full records at a time.
bool sendOrAppendStdin(const RequestRecord* record, std::string* outgoing) {
  if (record->contentLength == 0) return true;
  ClosingStream stream = openWriter(record, fcgi::kStdin);
  if (!stream) return false;
  if (outgoing) fcgx::collectRecordsInto(stream.get(), outgoing);
  else if (record->contentLength > kStreamBufferSize) fcgx::holdFullRecords(stream.get(), kHeldStdinBytes);
  return exchange::writeRequestBody(stream.get(), record->bodyBuffer, record->bodyBufferLength, record->bodyFile,
                                    record->contentLength) &&
         FCGX_FClose(stream.get()) == 0;
}


}  // namespace

int sendRequest(RequestRecord* record) {
  try {
    std::string outgoing;
    appendBeginRequest(record, outgoing);
    if (!appendParams(record, outgoing)) return 0;
    const bool bodyInFile = record->bodyFile != nullptr;
    if (!bodyInFile && !sendOrAppendStdin(record, &outgoing)) return 0;
    if (!fcgx::writeAllToTransport(record->connection, outgoing.data(), outgoing.size())) return 0;
    return bodyInFile && !sendOrAppendStdin(record, nullptr) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int readResponse(RequestRecord* record) {
  HostSink sink(record);
  ReadBuffer input;
  std::unique_ptr<exchange::ResponseReader> reader(new (std::nothrow) exchange::ResponseReader(sink));
  if (!reader || !input.ready()) return 0;
  // Bytes after the end-request record are left unread by the reader: they are not the response's.
  while (reader->status() == exchange::ResponseReader::Status::NeedMore) {
    int n = OS_Read(record->connection, reinterpret_cast<char*>(input.data()), static_cast<int>(input.size()));
    if (n <= 0) return 0;
    reader->feed(input.data(), static_cast<size_t>(n));
    sink.flush();
    input.noteRead(static_cast<size_t>(n));
  }
  return reader->status() == exchange::ResponseReader::Status::Complete ? 1 : 0;
}

int sendAbortRequest(RequestRecord* record) {
  uint8_t bytes[fcgi::kHeaderLength];
  fcgi::encodeRecordHeader(bytes, fcgi::kAbortRequest, requestIdOf(record), 0, 0);
  return writeWhole(record->connection, bytes, sizeof bytes) ? 1 : 0;
}

int runExchange(RequestRecord* record) {
  record->errorCode = 0;
  record->role = fcgi::kRoleResponder;
  record->keepConnection = 0;
  if (!connectToApplication(record)) return 0;
  bool sent = sendRequest(record) && readResponse(record);
  if (!sent) {
    record->errorCode = 1;
    sendAbortRequest(record);
  }
  OS_Close(record->connection);
  record->connection = -1;
  return sent ? 1 : 0;
}
