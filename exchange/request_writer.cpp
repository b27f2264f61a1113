#include "exchange/request_writer.h"

#include <cstring>

#include "fcgi/name_value.h"

namespace exchange {

bool splitVariable(const char* text, size_t* nameLength, const char** value, size_t* valueLength) {
  const char* equals = std::strchr(text, '=');
  if (!equals) return false;
  *nameLength = static_cast<size_t>(equals - text);
  *value = equals + 1;
  *valueLength = std::strlen(equals + 1);
  return true;
}

namespace {

size_t encodedSizeOf(const char* text) {
  size_t nameLength = 0, valueLength = 0;
  const char* value = nullptr;
  if (!splitVariable(text, &nameLength, &value, &valueLength)) return 0;
  return fcgi::encodedPairSize(static_cast<uint32_t>(nameLength), static_cast<uint32_t>(valueLength));
}

}  // namespace

size_t paramsRecordRoom(char* const* variables, size_t usualRoom) {
  size_t room = usualRoom;
  for (char* const* entry = variables; entry && *entry; ++entry) {
    size_t size = encodedSizeOf(*entry);
    // A pair of 8193 bytes asks for a room of 8200: a record filled to that room has a content
    // length that is a multiple of 8 and needs no padding.
    if (size > room) room = size < fcgi::RecordWriter::kLargestRoom ? (size + 7) / 8 * 8 : fcgi::RecordWriter::kLargestRoom;
  }
  return room;
}

bool writeVariables(fcgi::RecordWriter& writer, char* const* variables) {
  const size_t room = static_cast<size_t>(writer.roomEnd() - writer.contentStart());
  for (char* const* entry = variables; entry && *entry; ++entry) {
    size_t nameLength = 0, valueLength = 0;
    const char* value = nullptr;
    if (!splitVariable(*entry, &nameLength, &value, &valueLength)) continue;
    size_t size = fcgi::encodedPairSize(static_cast<uint32_t>(nameLength), static_cast<uint32_t>(valueLength));
    size_t left = static_cast<size_t>(writer.roomEnd() - writer.cursor());
    // With a room of 8192 and 100 bytes left, a 300-byte pair first closes the current record and
    // starts the next. A pair larger than the room gains nothing from that and goes straight to
    // putPair. The cursor test prevents an empty record, which would end the parameter stream.
    if (size > left && size <= room && writer.cursor() != writer.contentStart() && !writer.frame()) return false;
    if (!writer.putPair(*entry, static_cast<uint32_t>(nameLength), value, static_cast<uint32_t>(valueLength))) {
      return false;
    }
  }
  return true;
}

bool writeRequestBody(fcgi::RecordWriter& writer, const unsigned char* buffer, uint32_t bufferLength, FILE* file,
                      uint32_t contentLength, BodyProgress progress, void* context) {
  if (buffer && bufferLength > 0 && !writer.put(buffer, bufferLength)) return false;
  uint32_t remaining = contentLength > bufferLength ? contentLength - bufferLength : 0;
  // The file is read straight into the records' room, a record's content at a time.
  while (file && remaining > 0) {
    if (writer.failed() || (writer.cursor() == writer.roomEnd() && !writer.frame())) return false;
    const size_t room = static_cast<size_t>(writer.roomEnd() - writer.cursor());
    const size_t want = remaining < room ? remaining : room;
    const size_t got = std::fread(writer.cursor(), 1, want, file);
    if (got == 0) break;
    writer.setCursor(writer.cursor() + got);
    if (progress && !progress(context)) return false;
    remaining -= static_cast<uint32_t>(got);
  }
  return !writer.failed();
}

}  // namespace exchange
