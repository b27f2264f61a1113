// A FastCGI application on a real named pipe, in a thread of the test: it records every byte it
// receives and answers with scripted bytes.
//
//   accept one connection ─> read the request (to the empty stdin record that ends it, as an
//   application that reads its input to the end does) ─> write each scripted piece ─> read to the end
//
// With closeAfterBytes set, it closes the connection once that many bytes have arrived; with
// hangUp, right after its answer. afterPiece(i), when set, runs once piece i has been written.
// With answerEarly set, it answers as soon as the parameters are complete and then closes,
// leaving the body unread.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fcgi/record.h"
#include "os_win32/unique_handles.h"
#include "tests/fcgi/record_bytes.h"

namespace testing_app {

inline std::string uniqueBindPath(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("exchange-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

class FakeApplication {
 public:
  explicit FakeApplication(std::vector<std::string> answer, size_t closeAfterBytes = 0, bool hangUp = false)
      : bindPath_(uniqueBindPath("app")), answer_(std::move(answer)), closeAfter_(closeAfterBytes), hangUp_(hangUp) {
    std::string name = "\\\\.\\pipe\\FastCGI\\" + bindPath_;
    pipe_.reset(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApplication() { join(); }
  std::function<void(size_t)> afterPiece;  // set before the module connects
  bool answerEarly = false;                // likewise
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  const std::string& bindPath() const { return bindPath_; }
  bool listening() const { return pipe_.valid(); }
  bool connected() const { return connected_; }
  // Every byte received, once the module has closed the connection.
  const std::string& received() {
    join();
    return received_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  bool readSome() {
    char buffer[65536];
    DWORD want = sizeof buffer;
    if (closeAfter_ > 0) want = static_cast<DWORD>(std::min<size_t>(want, closeAfter_ - received_.size()));
    DWORD got = 0;
    if (!ReadFile(pipe_.get(), buffer, want, &got, nullptr) || got == 0) return false;
    received_.append(buffer, got);
    return closeAfter_ == 0 || received_.size() < closeAfter_;
  }

  // Whether the bytes so far hold the whole request: its input stream has ended (or, answering
  // early, its parameters have).
  bool requestComplete() const {
    for (const auto& r : testing_records::parseRecords(received_)) {
      if (r.type == (answerEarly ? fcgi::kParams : fcgi::kStdin) && r.content.empty()) return true;
    }
    return false;
  }

  void serve() {
    if (!pipe_) return;
    BOOL ok = ConnectNamedPipe(pipe_.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!ok) return;
    connected_ = true;
    while (!requestComplete()) {
      if (!readSome()) {
        pipe_.reset();
        return;
      }
    }
    for (size_t i = 0; i < answer_.size(); ++i) {
      DWORD written = 0;
      if (!WriteFile(pipe_.get(), answer_[i].data(), static_cast<DWORD>(answer_[i].size()), &written, nullptr)) break;
      if (afterPiece) afterPiece(i);
    }
    while (!hangUp_ && !answerEarly && readSome()) {
    }
    pipe_.reset();
  }

  std::string bindPath_;
  std::vector<std::string> answer_;
  size_t closeAfter_;
  bool hangUp_;
  win::UniqueFile pipe_;
  std::atomic<bool> connected_{false};
  std::string received_;
  std::thread thread_;
};

}  // namespace testing_app
