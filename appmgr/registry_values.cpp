#include "appmgr/registry_values.h"

#include <cstring>

namespace registry {

std::optional<uint32_t> dwordValue(const StoredValue& value) {
  if (!value.read || value.type != kTypeDword || value.length != 4 || !value.bytes) return std::nullopt;
  uint32_t result;
  std::memcpy(&result, value.bytes, 4);
  return result;
}

bool textValue(const StoredValue& value, char* out, size_t room) {
  if (!value.read || value.type != kTypeSz || room == 0) return false;
  size_t length = value.length;
  const void* nul = value.bytes ? std::memchr(value.bytes, '\0', length) : nullptr;
  if (nul) length = static_cast<size_t>(static_cast<const unsigned char*>(nul) - value.bytes);
  if (length >= room) return false;
  if (length) std::memcpy(out, value.bytes, length);
  out[length] = '\0';
  return true;
}

std::optional<std::string_view> binaryText(const StoredValue& value) {
  if (!value.read || value.type != kTypeBinary) return std::nullopt;
  if (!value.bytes) return std::string_view();
  const char* text = reinterpret_cast<const char*>(value.bytes);
  const void* nul = std::memchr(text, '\0', value.length);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : value.length;
  return std::string_view(text, length);
}

std::vector<std::string_view> splitEnvironmentEntries(std::string_view text) {
  std::vector<std::string_view> entries;
  size_t position = 0;
  for (size_t cr; (cr = text.find('\r', position)) != std::string_view::npos; position = cr + 1) {
    size_t end = cr;
    if (end > position && text[end - 1] == '\n') --end;
    entries.push_back(text.substr(position, end - position));
  }
  return entries;
}

int splitCustomVarNames(char* buffer, size_t length, const char* names[kMaxCustomVars]) {
  int count = 0;
  size_t position = 0;
  while (count < kMaxCustomVars) {
    char* lf = static_cast<char*>(std::memchr(buffer + position, '\n', length - position));
    if (!lf) break;
    size_t end = static_cast<size_t>(lf - buffer);
    if (end > position && buffer[end - 1] == '\r') --end;
    buffer[end] = '\0';
    names[count++] = buffer + position;
    position = static_cast<size_t>(lf - buffer) + 1;
  }
  return count;
}

namespace {
uint32_t nonZeroOr(const std::optional<uint32_t>& value, uint32_t fallback) {
  return (value && *value != 0) ? *value : fallback;
}
}  // namespace

PoolCounts modulePoolCounts(const ModulePoolValues& values) {
  PoolCounts counts;
  counts.startServers = values.startServers.value_or(1);
  counts.incrementServers = nonZeroOr(values.incrementServers, 2);
  counts.maxServers = nonZeroOr(values.maxServers, 25);
  counts.timeout = nonZeroOr(values.timeout, 600);
  return counts;
}

PoolCounts applicationPoolCounts(const PoolCounts& module, const ApplicationPoolValues& values) {
  PoolCounts counts;
  counts.startServers = values.startServers.value_or(module.startServers);
  uint32_t half = counts.startServers / 2;
  counts.incrementServers = nonZeroOr(values.incrementServers, half != 0 ? half : module.incrementServers);
  counts.maxServers = nonZeroOr(values.maxServers, module.maxServers);
  counts.timeout = nonZeroOr(values.timeout, module.timeout);
  return counts;
}

}  // namespace registry
