#include "appmgr/registry_values.h"

#include <cstring>

#include "appmgr/pool_rules.h"

namespace registry {

namespace {
// The faults every value shares: not there, another type, or more bytes than the room offered.
ValueFault storedFault(const StoredValue& value, uint32_t acceptedType, ValueFault whenTooLarge) {
  // A value that was too large has `read` false as well, but its type is known. It goes on to the
  // type check, so an oversized value of the wrong type is reported as WrongType.
  if (!value.read && !value.tooLarge) return ValueFault::Missing;
  if (value.type != acceptedType) return ValueFault::WrongType;
  if (!value.read) return whenTooLarge;
  return ValueFault::None;
}

size_t textLength(const StoredValue& value) {
  // The search stops at `length`, so a text stored without a terminator counts whole and is not
  // read past its end.
  const void* nul = value.bytes ? std::memchr(value.bytes, '\0', value.length) : nullptr;
  return nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - value.bytes) : value.length;
}
}  // namespace

ValueFault dwordFault(const StoredValue& value) {
  ValueFault fault = storedFault(value, kTypeDword, ValueFault::WrongSize);
  if (fault != ValueFault::None) return fault;
  return (value.length != 4 || !value.bytes) ? ValueFault::WrongSize : ValueFault::None;
}

std::optional<uint32_t> dwordValue(const StoredValue& value) {
  if (dwordFault(value) != ValueFault::None) return std::nullopt;
  uint32_t result;
  // Copied rather than cast, because the bytes need not be aligned for a uint32_t.
  std::memcpy(&result, value.bytes, 4);
  return result;
}

ValueFault textFault(const StoredValue& value, size_t room) {
  ValueFault fault = storedFault(value, kTypeSz, ValueFault::TooLong);
  if (fault != ValueFault::None) return fault;
  // `>=` keeps one byte for the terminator: with room 260, 259 characters pass and 260 are
  // TooLong. Bytes after the first NUL do not count.
  return (room == 0 || textLength(value) >= room) ? ValueFault::TooLong : ValueFault::None;
}

bool textValue(const StoredValue& value, char* out, size_t room) {
  // On a fault `out` is left untouched, so the caller cannot rely on it holding an empty text.
  if (textFault(value, room) != ValueFault::None) return false;
  size_t length = textLength(value);
  if (length) std::memcpy(out, value.bytes, length);
  out[length] = '\0';
  return true;
}

ValueFault binaryFault(const StoredValue& value) { return storedFault(value, kTypeBinary, ValueFault::TooLong); }

std::optional<std::string_view> binaryText(const StoredValue& value) {
  if (binaryFault(value) != ValueFault::None) return std::nullopt;
  // A value stored with no bytes is an empty text that counts, unlike nullopt.
  if (!value.bytes) return std::string_view();
  // The view points into the value's own bytes and lasts no longer than they do.
  return std::string_view(reinterpret_cast<const char*>(value.bytes), textLength(value));
}

bool takeEnvironmentEntry(std::string_view& rest, std::string_view& entry) {
  size_t cr = rest.find('\r');
  if (cr == std::string_view::npos) return false;
  size_t end = cr;
  // In "A=1\n\rB=2\r" the carriage return is at 4 and the line feed at 3, so the entry is "A=1"
  // and `rest` becomes "B=2\r".
  if (end > 0 && rest[end - 1] == '\n') --end;
  entry = rest.substr(0, end);
  // Each success removes at least the carriage return, so a caller's loop ends even when entries
  // are empty.
  rest.remove_prefix(cr + 1);
  return true;
}

int splitCustomVarNames(char* buffer, size_t length, const char* names[kMaxCustomVars], IgnoredTail* tail) {
  int count = 0;
  size_t position = 0;
  while (count < kMaxCustomVars) {
    char* lf = static_cast<char*>(std::memchr(buffer + position, '\n', length - position));
    if (!lf) break;
    size_t end = static_cast<size_t>(lf - buffer);
    // `end > position` keeps the look back inside this name. "A\r\nB\n" gives "A" and "B"; a lone
    // "\n" gives an empty name, which still takes a slot.
    if (end > position && buffer[end - 1] == '\r') --end;
    // The terminator overwrites the line ending itself, so nothing is written beyond `length`.
    buffer[end] = '\0';
    names[count++] = buffer + position;
    position = static_cast<size_t>(lf - buffer) + 1;
  }
  // `pastLimit` needs both a full table and a line feed in what is left; fifty names followed by
  // unended text are not past the limit.
  if (tail) {
    std::string_view rest(buffer + position, length - position);
    *tail = IgnoredTail{rest, count == kMaxCustomVars && rest.find('\n') != std::string_view::npos};
  }
  return count;
}

namespace {
uint32_t nonZeroOr(const std::optional<uint32_t>& value, uint32_t fallback, CountOrigin fallbackOrigin,
                   CountOrigin& origin) {
  // Tested before the dereference below; a stored 0 is treated like a missing value, and its
  // origin is the fallback's.
  bool stored = value && *value != 0;
  origin = stored ? CountOrigin::Stored : fallbackOrigin;
  return stored ? *value : fallback;
}

uint32_t storedOr(const std::optional<uint32_t>& value, uint32_t fallback, CountOrigin fallbackOrigin,
                  CountOrigin& origin) {
  origin = value ? CountOrigin::Stored : fallbackOrigin;
  return value.value_or(fallback);
}

// A process count as it counts: one above the module's bound does not (a configuration that asked
// for four thousand million processes would start them).
std::optional<uint32_t> processCount(const std::optional<uint32_t>& value, bool& refused) {
  refused = value && *value > kMostProcesses;
  return refused ? std::nullopt : value;
}
}  // namespace

PoolCounts modulePoolCounts(const ModulePoolValues& values, PoolOrigins* origins) {
  PoolOrigins o;
  PoolCounts counts;
  counts.startServers =
      storedOr(processCount(values.startServers, o.refused.startServers), 1, CountOrigin::Default, o.startServers);
  counts.incrementServers = nonZeroOr(processCount(values.incrementServers, o.refused.incrementServers), 2,
                                      CountOrigin::Default, o.incrementServers);
  counts.maxServers =
      nonZeroOr(processCount(values.maxServers, o.refused.maxServers), 25, CountOrigin::Default, o.maxServers);
  counts.timeout = nonZeroOr(values.timeout, 600, CountOrigin::Default, o.timeout);
  if (origins) *origins = o;
  return counts;
}

PoolCounts applicationPoolCounts(const PoolCounts& module, const ApplicationPoolValues& values, PoolOrigins* origins) {
  PoolOrigins o;
  PoolCounts counts;
  counts.startServers = storedOr(processCount(values.startServers, o.refused.startServers), module.startServers,
                                 CountOrigin::ModuleWide, o.startServers);
  uint32_t half = counts.startServers / 2;
  counts.incrementServers =
      nonZeroOr(processCount(values.incrementServers, o.refused.incrementServers),
                half != 0 ? half : module.incrementServers,
                half != 0 ? CountOrigin::HalfOfStartServers : CountOrigin::ModuleWide, o.incrementServers);
  counts.maxServers = nonZeroOr(processCount(values.maxServers, o.refused.maxServers), module.maxServers,
                                CountOrigin::ModuleWide, o.maxServers);
  counts.timeout = nonZeroOr(values.timeout, module.timeout, CountOrigin::ModuleWide, o.timeout);
  if (origins) *origins = o;
  return counts;
}

namespace {

DispatchSettings dispatchOver(const DispatchSettings& fallback, CountOrigin fallbackOrigin,
                              const DispatchValues& values, DispatchOrigins* origins) {
  DispatchOrigins o;
  DispatchSettings settings;
  settings.keepConnections =
      storedOr(values.keepConnections, fallback.keepConnections ? 1 : 0, fallbackOrigin, o.keepConnections) != 0;
  settings.queueTimeout = storedOr(values.queueTimeout, fallback.queueTimeout, fallbackOrigin, o.queueTimeout);
  settings.activityTimeout =
      storedOr(values.activityTimeout, fallback.activityTimeout, fallbackOrigin, o.activityTimeout);
  settings.requestTimeout = storedOr(values.requestTimeout, fallback.requestTimeout, fallbackOrigin, o.requestTimeout);
  settings.maxRequests = storedOr(values.maxRequests, fallback.maxRequests, fallbackOrigin, o.maxRequests);
  settings.connectTimeout = storedOr(values.connectTimeout, fallback.connectTimeout, fallbackOrigin, o.connectTimeout);
  if (origins) *origins = o;
  return settings;
}

}  // namespace

DispatchSettings moduleDispatchSettings(const DispatchValues& values, DispatchOrigins* origins) {
  // The member initializers of DispatchSettings are the defaults, so a change there changes what
  // the module falls back to.
  return dispatchOver(DispatchSettings{}, CountOrigin::Default, values, origins);
}

DispatchSettings applicationDispatchSettings(const DispatchSettings& module, const DispatchValues& values,
                                             DispatchOrigins* origins) {
  return dispatchOver(module, CountOrigin::ModuleWide, values, origins);
}

}  // namespace registry
