// What a registry value counts as, given its stored type and the bytes read, and the two list
// values split into their parts. Free of the platform, so every rule is tested on plain bytes.
//
//   root  SOFTWARE\FASTCGI      Impersonate StartServers IncrementServers MaxServers Timeout
//                               MaxPostData StderrToClient (DWORD)   CustomVars (BINARY, names ended by LF)
//                               KeepConnections QueueTimeout ActivityTimeout RequestTimeout MaxRequests ConnectTimeout (DWORD)
//   app   SOFTWARE\FASTCGI\name AppPath BindPath Args (SZ)   Environment (BINARY, entries ended by CR)
//                               StartServers IncrementServers MaxServers Timeout Filter (DWORD)
//                               KeepConnections QueueTimeout ActivityTimeout RequestTimeout MaxRequests ConnectTimeout (DWORD)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace registry {

inline constexpr uint32_t kTypeSz = 1;
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;

inline constexpr size_t kTextRoom = 260;     // AppPath, BindPath, Args: 259 characters and a terminator
inline constexpr size_t kListRoom = 1024;    // Environment, CustomVars
inline constexpr int kMaxCustomVars = 50;

// One value as the registry gave it; `read` is false when the query failed: missing, or larger
// than the room offered (`tooLarge`, with `type` the stored type).
struct StoredValue {
  bool read = false;
  uint32_t type = 0;
  const unsigned char* bytes = nullptr;
  size_t length = 0;
  bool tooLarge = false;
};

// Why a value does not count (each counts as missing); None when it counts.
enum class ValueFault { None, Missing, WrongType, WrongSize, TooLong };

// A REG_DWORD of exactly four bytes; anything else counts as missing.
ValueFault dwordFault(const StoredValue& value);
std::optional<uint32_t> dwordValue(const StoredValue& value);
// A switch such as StderrToClient: on when stored and not 0; missing (or not counting) is off.
inline bool switchedOn(const std::optional<uint32_t>& value) { return value.value_or(0) != 0; }

// A REG_SZ text copied into `out` (room `room`, terminator included). A text stored without its
// terminator is terminated when it leaves room for one; one that fills the room counts as too long.
ValueFault textFault(const StoredValue& value, size_t room);
bool textValue(const StoredValue& value, char* out, size_t room);

// The text of a REG_BINARY list value: its bytes up to the first NUL or the end.
ValueFault binaryFault(const StoredValue& value);
std::optional<std::string_view> binaryText(const StoredValue& value);

// The text at the end of a list value that yields no entry: not ended by its terminator, or
// (CustomVars) past the fiftieth name.
struct IgnoredTail {
  std::string_view text;
  bool pastLimit = false;
};

// Environment entries, taken one at a time off the front of `rest` (at first the whole text):
// each is ended by a carriage return, a line feed right before it dropped. False when no carriage
// return is left; `rest` is then the text after the last one, which is ignored.
//
//   for (std::string_view rest = text, entry; takeEnvironmentEntry(rest, entry);) use(entry);
bool takeEnvironmentEntry(std::string_view& rest, std::string_view& entry);

// CustomVars names, split in place in `buffer` (its first `length` bytes are the text): each name is
// ended by a line feed, a carriage return right before it dropped; text after the last line feed is
// ignored; at most kMaxCustomVars names. Returns the count written to `names`. The ignored text goes to `tail`
// when asked for; it points into `buffer`.
int splitCustomVarNames(char* buffer, size_t length, const char* names[kMaxCustomVars], IgnoredTail* tail = nullptr);

// Pool values of the root key, as read (empty = does not count).
struct ModulePoolValues {
  std::optional<uint32_t> startServers, incrementServers, maxServers, timeout;
};
// Pool values of one application subkey, as read.
struct ApplicationPoolValues {
  std::optional<uint32_t> startServers, incrementServers, maxServers, timeout;
};
struct PoolCounts {
  uint32_t startServers = 0;
  uint32_t incrementServers = 0;
  uint32_t maxServers = 0;
  uint32_t timeout = 0;
};

// Where each count came from, for a report of the configuration.
enum class CountOrigin { Stored, Default, ModuleWide, HalfOfStartServers };
// Process counts stored above kMostProcesses (pool_rules.h): refused, each taking what a missing
// value takes.
struct RefusedCounts {
  bool startServers = false;
  bool incrementServers = false;
  bool maxServers = false;
};
struct PoolOrigins {
  CountOrigin startServers = CountOrigin::Default;
  CountOrigin incrementServers = CountOrigin::Default;
  CountOrigin maxServers = CountOrigin::Default;
  CountOrigin timeout = CountOrigin::Default;
  RefusedCounts refused;
};

// Module-wide defaults: StartServers 1 (0 kept), IncrementServers 2, MaxServers 25, Timeout 600
// (a stored 0 takes the default for the last three). A process count above kMostProcesses is
// refused and takes its default.
PoolCounts modulePoolCounts(const ModulePoolValues& values, PoolOrigins* origins = nullptr);

// One application's counts over the module-wide ones. IncrementServers missing or 0 becomes half of
// this application's StartServers, or the module-wide increment when that half is 0. A process
// count above kMostProcesses is refused and taken as missing.
PoolCounts applicationPoolCounts(const PoolCounts& module, const ApplicationPoolValues& values,
                                 PoolOrigins* origins = nullptr);

// How requests reach a pool's processes, as read from the root key or an application subkey
// (empty = does not count). Every one of them counts as stored, 0 included: each has a meaning for 0.
struct DispatchValues {
  std::optional<uint32_t> keepConnections, queueTimeout, activityTimeout, requestTimeout, maxRequests, connectTimeout;
};
struct DispatchSettings {
  bool keepConnections = true;   // connections stay open between requests (FCGI_KEEP_CONN)
  uint32_t queueTimeout = 30;    // seconds a request waits for a busy pool; 0: not at all
  uint32_t activityTimeout = 60; // seconds the application may send nothing; 0: no limit
  uint32_t requestTimeout = 0;   // seconds a request may take at its application; 0: no limit
  uint32_t maxRequests = 0;      // requests a process serves before it is told to stop; 0: no limit
  uint32_t connectTimeout = 5;   // seconds a TCP connect may take; 0: no limit
};
struct DispatchOrigins {
  CountOrigin keepConnections = CountOrigin::Default;
  CountOrigin queueTimeout = CountOrigin::Default;
  CountOrigin activityTimeout = CountOrigin::Default;
  CountOrigin requestTimeout = CountOrigin::Default;
  CountOrigin maxRequests = CountOrigin::Default;
  CountOrigin connectTimeout = CountOrigin::Default;
};

// Module-wide: KeepConnections 1, QueueTimeout 30, ActivityTimeout 60, RequestTimeout 0,
// MaxRequests 0, ConnectTimeout 5, each where nothing counts. An application takes its own value where one counts,
// else the module-wide one.
DispatchSettings moduleDispatchSettings(const DispatchValues& values, DispatchOrigins* origins = nullptr);
DispatchSettings applicationDispatchSettings(const DispatchSettings& module, const DispatchValues& values,
                                             DispatchOrigins* origins = nullptr);

}  // namespace registry
