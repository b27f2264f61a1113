// Bind paths: the texts that name an application endpoint.
//
//   "app1"            port 0  -> named pipe  \\.\pipe\FastCGI\app1   (the whole text, unchanged)
//   ":8000"           port    -> TCP, connects to "localhost", listens on every local address
//   "localhost:8000"  port    -> TCP, connects to "localhost", listens on the loopback address only
//   "web1:8000"       port    -> TCP, connects to web1; refused as a listening endpoint
#pragma once

#include <cstdint>
#include <string>

#include "base/memory.h"

namespace transport {

// The prefix of every application pipe's name.
inline constexpr char kPipeNamePrefix[] = "\\\\.\\pipe\\FastCGI\\";
static_assert(sizeof(kPipeNamePrefix) - 1 == 17, "\\\\.\\pipe\\FastCGI\\ is 17 characters");

// The port of a bind path: the number after its first colon, low 16 bits; 0 selects a named pipe.
uint16_t ParseBindPort(const char* bindPath);

// Whether a bind path names a TCP endpoint (it has a port), not a named pipe.
bool IsTcpBindPath(const char* bindPath);

// Whether the number after a bind path's first colon, if one follows it, is a port: 1 to 65535 in
// plain digits. ParseBindPort reads ":70000" as 4464, "x:65536" and "x:0" as a pipe and "x:-1" as
// 65535, so such a bind path is refused where it is configured. No colon, or no sign or digit
// after it ("app1", "name:", "a:b"), names a pipe and is in range.
bool IsBindPortInRange(const char* bindPath);

// The full name of the pipe that a bind path names, terminated, in *name (replacing what it
// held); false when memory ran out.
[[nodiscard]] bool BuildPipeName(const char* bindPath, base::ByteBuffer* name);

// The host a TCP bind path connects to, terminated, in *host (replacing what it held): the text
// before its first colon, "localhost" when that is empty. False when memory ran out.
[[nodiscard]] bool ConnectHostOf(const char* bindPath, base::ByteBuffer* host);

// The same two texts as strings, for programs outside the module (the check tool), where an
// exception on exhausted memory may end the program; the module itself uses the forms above.
std::string BuildPipeName(const char* bindPath);
std::string ConnectHostOf(const char* bindPath);

// Whether a TCP bind path may be listened on: an empty host, or one beginning with "localhost"
// (case-sensitive).
bool IsListenHostAllowed(const char* bindPath);

// Whether a listening TCP bind path takes connections from every local address: only an empty host
// does; any host that passed IsListenHostAllowed names this machine and listens on loopback.
bool ListensOnAllAddresses(const char* bindPath);

}  // namespace transport
