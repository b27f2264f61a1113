#include "os_win32/bind_path.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace transport {

uint16_t ParseBindPort(const char* bindPath) {
  const char* colon = std::strchr(bindPath, ':');
  if (!colon || colon[1] == '\0') return 0;
  // Zero-filled and one longer than the copy, so even five digits stay terminated;
  // "localhost:9000" gives 9000.
  char digits[6] = {};
  std::strncpy(digits, colon + 1, 5);
  return static_cast<uint16_t>(std::atoi(digits));
}

bool IsTcpBindPath(const char* bindPath) { return ParseBindPort(bindPath) != 0; }

bool IsBindPortInRange(const char* bindPath) {
  const char* colon = std::strchr(bindPath, ':');
  if (!colon) return true;
  const char* start = colon + 1;
  const char* p = start;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p == '+' || *p == '-') return false;
  if (*p < '0' || *p > '9') return true;
  unsigned long port = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + static_cast<unsigned long>(*p - '0');
    if (port > 65535) return false;
  }
  // ParseBindPort reads five characters after the colon: a number that goes on past them would
  // be cut to another one ("x:000080" to 8).
  return port >= 1 && p - start <= 5;
}

namespace {

// Clearing first lets a buffer be reused; false means its text may be incomplete.
bool holdTerminated(base::ByteBuffer* out, std::string_view first, std::string_view second = {}) {
  out->clear();
  return out->append(first.data(), first.size()) && out->append(second.data(), second.size()) && out->append('\0');
}

std::string stringOf(const base::ByteBuffer& text, bool built) {
  if (!built) throw std::bad_alloc();
  return std::string(text.chars());
}

}  // namespace

bool BuildPipeName(const char* bindPath, base::ByteBuffer* name) { return holdTerminated(name, kPipeNamePrefix, bindPath); }

bool ConnectHostOf(const char* bindPath, base::ByteBuffer* host) {
  const char* colon = std::strchr(bindPath, ':');
  std::string_view text = colon ? std::string_view(bindPath, static_cast<size_t>(colon - bindPath)) : bindPath;
  return holdTerminated(host, text.empty() ? "localhost" : text);
}

std::string BuildPipeName(const char* bindPath) {
  base::ByteBuffer name;
  // stringOf takes the buffer by reference, so it reads the text only after the builder has run.
  return stringOf(name, BuildPipeName(bindPath, &name));
}

std::string ConnectHostOf(const char* bindPath) {
  base::ByteBuffer host;
  return stringOf(host, ConnectHostOf(bindPath, &host));
}

bool IsListenHostAllowed(const char* bindPath) {
  return bindPath[0] == ':' || std::strncmp(bindPath, "localhost", 9) == 0;
}

// An empty host, as in ":9000", means every address here, while ConnectHostOf turns it into
// localhost.
bool ListensOnAllAddresses(const char* bindPath) { return bindPath[0] == ':'; }

}  // namespace transport
