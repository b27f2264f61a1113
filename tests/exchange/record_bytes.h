// Building and taking apart FastCGI records in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/fcgi_record.h"

namespace testing_records {

// Builds FastCGI records as byte strings and splits such strings back into records, so tests can
// script one side of a connection and inspect the other. A record is an 8-byte header, the
// content, then zero padding; record() lays this out and the per-type helpers call it with a fixed
// type. Content must fit in 65535 bytes, since its length is cast to 16 bits.
inline std::string record(uint8_t type, const std::string& content, uint8_t padding = 0, uint16_t id = 1) {
  uint8_t header[fcgi::kHeaderLength];
  fcgi::encodeRecordHeader(header, type, id, static_cast<uint16_t>(content.size()), padding);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + content + std::string(padding, '\0');
}
inline std::string stdoutRecord(const std::string& content, uint8_t padding = 0) {
  return record(fcgi::kStdout, content, padding);
}
inline std::string stderrRecord(const std::string& content) { return record(fcgi::kStderr, content); }
inline std::string endRequest() { return record(fcgi::kEndRequest, std::string(8, '\0')); }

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
    // A header announcing 12 content and 4 padding bytes needs 24 bytes in all; with 20 left,
    // those 20 become the content of one -1 record and parsing stops.
    if (bytes.size() - at < 8 + length + padding) {
      records.push_back({-1, 0, bytes.substr(at), 0});
      break;
    }
    records.push_back({h[1], fcgi::decodeRequestId(h), bytes.substr(at + 8, length), static_cast<int>(padding)});
    at += 8 + length + padding;
  }
  return records;
}

}  // namespace testing_records
