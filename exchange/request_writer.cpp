#include "exchange/request_writer.h"

#include <cstring>

#include "exchange/fcgi_record.h"

namespace exchange {
namespace {

constexpr size_t kStagingSize = 8192;
constexpr size_t kLargestPut = 65535;

bool putAll(FCGX_Stream* stream, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    int piece = static_cast<int>(count < kLargestPut ? count : kLargestPut);
    if (FCGX_PutStr(p, piece, stream) < 0) return false;
    p += piece;
    count -= static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

uint16_t requestIdFor(const void* hostRequest) {
  uint16_t id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(hostRequest) & 0xFFFF);
  return id != 0 ? id : 1;
}

bool splitVariable(const char* text, size_t* nameLength, const char** value, size_t* valueLength) {
  const char* equals = std::strchr(text, '=');
  if (!equals) return false;
  *nameLength = static_cast<size_t>(equals - text);
  *value = equals + 1;
  *valueLength = std::strlen(equals + 1);
  return true;
}

size_t encodePairLengths(uint8_t* out, uint32_t nameLength, uint32_t valueLength) {
  size_t n = fcgi::encodeLengthOfPair(out, nameLength);
  return n + fcgi::encodeLengthOfPair(out + n, valueLength);
}

bool writeNameValuePair(FCGX_Stream* stream, const char* name, size_t nameLength, const char* value,
                        size_t valueLength) {
  uint8_t lengths[8];
  size_t n = encodePairLengths(lengths, static_cast<uint32_t>(nameLength), static_cast<uint32_t>(valueLength));
  // A put of zero bytes cannot fail, so an empty value costs nothing on the wire.
  return putAll(stream, lengths, n) && putAll(stream, name, nameLength) && putAll(stream, value, valueLength);
}

bool writeVariables(FCGX_Stream* stream, char* const* variables) {
  for (char* const* entry = variables; entry && *entry; ++entry) {
    size_t nameLength = 0, valueLength = 0;
    const char* value = nullptr;
    if (!splitVariable(*entry, &nameLength, &value, &valueLength)) continue;
    if (!writeNameValuePair(stream, *entry, nameLength, value, valueLength)) return false;
  }
  return true;
}

bool writeRequestBody(FCGX_Stream* stream, const unsigned char* buffer, uint32_t bufferLength, FILE* file,
                      uint32_t contentLength) {
  if (buffer && bufferLength > 0 && !putAll(stream, buffer, bufferLength)) return false;
  uint32_t remaining = contentLength > bufferLength ? contentLength - bufferLength : 0;
  unsigned char staging[kStagingSize];
  while (file && remaining > 0) {
    size_t want = remaining < kStagingSize ? remaining : kStagingSize;
    size_t got = std::fread(staging, 1, want, file);
    if (got == 0) break;
    if (!putAll(stream, staging, got)) return false;
    remaining -= static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace exchange
