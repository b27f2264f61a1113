// Move-only owners for every Windows resource the project holds.
//
//   UniqueHandle     HANDLE, empty = NULL                 (events, mutexes, threads, processes, tokens)
//   UniqueFile       HANDLE, empty = INVALID_HANDLE_VALUE (files, pipes)
//   UniqueSocket     SOCKET, empty = INVALID_SOCKET       (closesocket)
//   UniqueRegKey     HKEY,   empty = NULL                 (RegCloseKey)
//   UniqueWait       HANDLE of RegisterWaitForSingleObject (UnregisterWaitEx, waiting for its callback)
//   UniqueProcessInfo  the process and thread handles of one CreateProcess call
//
// get() borrows, release() gives up ownership, reset() closes and optionally adopts,
// put() closes and returns the address of the slot for an out-parameter.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <utility>

namespace win {

template <typename T, T Empty, typename Closer>
class UniqueResource {
 public:
  UniqueResource() noexcept = default;
  explicit UniqueResource(T value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] T get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return value_ != Empty; }
  explicit operator bool() const noexcept { return valid(); }

  [[nodiscard]] T release() noexcept { return std::exchange(value_, Empty); }
  void reset(T value = Empty) noexcept {
    T old = std::exchange(value_, value);
    if (old != Empty) Closer{}(old);
  }
  [[nodiscard]] T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_ = Empty;
};

struct HandleCloser { void operator()(HANDLE h) const noexcept { ::CloseHandle(h); } };
struct SocketCloser { void operator()(SOCKET s) const noexcept { ::closesocket(s); } };
struct RegKeyCloser { void operator()(HKEY k) const noexcept { ::RegCloseKey(k); } };
// Returns only once a callback that is running has finished, so what it uses may go afterwards.
struct WaitUnregisterer { void operator()(HANDLE w) const noexcept { ::UnregisterWaitEx(w, INVALID_HANDLE_VALUE); } };

// HANDLE is a pointer, so the empty values are spelled as constants of the right type.
namespace detail {
inline constexpr HANDLE kNullHandle = nullptr;
}

using UniqueHandle = UniqueResource<HANDLE, detail::kNullHandle, HandleCloser>;
using UniqueSocket = UniqueResource<SOCKET, INVALID_SOCKET, SocketCloser>;
using UniqueRegKey = UniqueResource<HKEY, static_cast<HKEY>(nullptr), RegKeyCloser>;
using UniqueWait = UniqueResource<HANDLE, detail::kNullHandle, WaitUnregisterer>;

// INVALID_HANDLE_VALUE is not a constant expression, so files and pipes get their own owner.
class UniqueFile {
 public:
  UniqueFile() noexcept = default;
  explicit UniqueFile(HANDLE h) noexcept : h_(h) {}
  ~UniqueFile() { reset(); }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  UniqueFile(UniqueFile&& o) noexcept : h_(o.release()) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  [[nodiscard]] HANDLE get() const noexcept { return h_; }
  [[nodiscard]] bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) noexcept {
    HANDLE old = std::exchange(h_, h);
    if (old != INVALID_HANDLE_VALUE && old != nullptr) ::CloseHandle(old);
  }
  [[nodiscard]] HANDLE* put() noexcept {
    reset();
    return &h_;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Owns the two handles that CreateProcess returns; the ids are plain data.
class UniqueProcessInfo {
 public:
  UniqueProcessInfo() noexcept = default;
  ~UniqueProcessInfo() { reset(); }
  UniqueProcessInfo(const UniqueProcessInfo&) = delete;
  UniqueProcessInfo& operator=(const UniqueProcessInfo&) = delete;
  UniqueProcessInfo(UniqueProcessInfo&& o) noexcept : pi_(o.release()) {}
  UniqueProcessInfo& operator=(UniqueProcessInfo&& o) noexcept {
    if (this != &o) {
      reset();
      pi_ = o.release();
    }
    return *this;
  }
  [[nodiscard]] const PROCESS_INFORMATION& get() const noexcept { return pi_; }
  [[nodiscard]] PROCESS_INFORMATION* put() noexcept {
    reset();
    return &pi_;
  }
  [[nodiscard]] PROCESS_INFORMATION release() noexcept { return std::exchange(pi_, PROCESS_INFORMATION{}); }
  void reset() noexcept {
    if (pi_.hThread) ::CloseHandle(pi_.hThread);
    if (pi_.hProcess) ::CloseHandle(pi_.hProcess);
    pi_ = PROCESS_INFORMATION{};
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// Holds a Win32 mutex for a scope; released on every path out.
class MutexGuard {
 public:
  explicit MutexGuard(HANDLE mutex, DWORD timeoutMs = INFINITE) noexcept : mutex_(mutex) {
    DWORD r = ::WaitForSingleObject(mutex_, timeoutMs);
    held_ = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
  }
  ~MutexGuard() {
    if (held_) ::ReleaseMutex(mutex_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace win
