// Building and taking apart FastCGI records in tests, with the wire's own encoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fcgi/name_value.h"
#include "fcgi/record.h"

namespace testing_records {

// A record with the given padding (none by default).
inline std::string record(uint8_t type, const std::string& content, uint8_t padding = 0, uint16_t id = 1) {
  uint8_t header[fcgi::kHeaderLength];
  fcgi::encodeRecordHeader(header, type, id, static_cast<uint16_t>(content.size()), padding);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + content + std::string(padding, '\0');
}
// A record padded to a multiple of 8, as the writers pad.
inline std::string paddedRecord(uint8_t type, uint16_t id, const std::string& content) {
  return record(type, content, fcgi::paddingFor(content.size()), id);
}
inline std::string stdoutRecord(const std::string& content, uint8_t padding = 0) {
  return record(fcgi::kStdout, content, padding);
}
inline std::string stderrRecord(const std::string& content) { return record(fcgi::kStderr, content); }
inline std::string endRequest() { return record(fcgi::kEndRequest, std::string(8, '\0')); }

inline std::string beginRequestRecord(uint16_t id, uint16_t role, bool keep) {
  uint8_t bytes[fcgi::kBeginRequestRecordLength];
  fcgi::encodeBeginRequest(bytes, id, role, keep);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}
inline std::string endRequestRecord(uint16_t id, uint8_t protocolStatus, uint32_t appStatus = 0) {
  uint8_t bytes[fcgi::kEndRequestRecordLength];
  fcgi::encodeEndRequest(bytes, id, appStatus, protocolStatus);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// One name-value pair in the wire encoding.
inline std::string pair(const std::string& name, const std::string& value) {
  std::string bytes(fcgi::encodedPairSize(static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())),
                    '\0');
  fcgi::encodePair(reinterpret_cast<uint8_t*>(&bytes[0]), name.data(), static_cast<uint32_t>(name.size()),
                   value.data(), static_cast<uint32_t>(value.size()));
  return bytes;
}

struct Record {
  int type;
  int id;
  std::string content;
  int padding;
};

// The records of a byte string; a truncated tail is reported as a record of type -1.
inline std::vector<Record> parseRecords(const std::string& bytes) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) {
      records.push_back({-1, 0, bytes.substr(at), 0});
      break;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    size_t length = fcgi::decodeContentLength(h), padding = h[6];
    if (bytes.size() - at < 8 + length + padding) {
      records.push_back({-1, 0, bytes.substr(at), 0});
      break;
    }
    records.push_back({h[1], fcgi::decodeRequestId(h), bytes.substr(at + 8, length), static_cast<int>(padding)});
    at += 8 + length + padding;
  }
  return records;
}

inline std::vector<size_t> contentSizes(const std::string& bytes) {
  std::vector<size_t> sizes;
  for (const auto& r : parseRecords(bytes)) sizes.push_back(r.content.size());
  return sizes;
}

// Bytes as "01 04 23 45", for exact comparisons that read well when they fail.
inline std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}
inline std::string hex(const uint8_t* bytes, size_t count) {
  return hex(std::string(reinterpret_cast<const char*>(bytes), count));
}

// Bytes of a body that differ from their neighbours.
inline std::string bodyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

}  // namespace testing_records
