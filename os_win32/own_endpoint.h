// Endpoints that only the module's own processes serve, and the check that a connection reached
// one. No platform types here.
//
//   createOwnListeningEndpoint("app1\1234.7.9f3c...", backlog)   a pipe name nobody had made
//                                                                 (a TCP port as OS_CreateLocalIpcFd binds it)
//   pipeServerProcessId(fd, id)                                  who serves the pipe fd reached
//   fillRandomBytes(out, n)                                      the system's cryptographic generator
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// createOwnListeningEndpoint's result when the pipe's name already had an instance: some other
// program made it first, and would share the connections meant for the process.
inline constexpr int kListenNameTaken = -13;  // OS_LISTEN_NAME_TAKEN

// What a negative result of OS_CreateLocalIpcFd or createOwnListeningEndpoint (an OS_LISTEN_ code)
// means, for the one line its caller writes: neither writes one itself.
const char* listenResultText(int result);

// A listening endpoint as OS_CreateLocalIpcFd makes it (backlog for TCP, no accept mutex, the same
// OS_LISTEN_ codes, and no line of its own), except that it is never shared: a pipe is created as the first instance of its
// name (kListenNameTaken when the name exists, also on a system that ignores the request for a
// first instance). A TCP socket is made as OS_CreateLocalIpcFd makes it.
int createOwnListeningEndpoint(const char* bindPath, int backlog);

enum class PipeServerAnswer {
  Known,        // processId is the process that created the server end
  Unavailable,  // the system cannot say (it predates the question): nothing is known
  Failed,       // the system could have said but did not: treat the connection as unknown
};
// The error a connection refused for its server's identity reports (ERROR_ACCESS_DENIED).
inline constexpr uint32_t kNotTheProcessError = 5;

// The process serving the server end of the pipe connection `fd` (a descriptor of OS_FcgiConnect).
PipeServerAnswer pipeServerProcessId(int fd, uint32_t& processId);

// `length` bytes from the system's cryptographic generator; false when it gave none.
[[nodiscard]] bool fillRandomBytes(void* out, size_t length);

}  // namespace os
