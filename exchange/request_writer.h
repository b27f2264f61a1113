// The request as FastCGI records: the parameter pairs and the body, put into
// record writers (which frame them as records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fcgi/record_writer.h"

namespace exchange {

// Splits "name=value" at its first '='. False for a text without '='.
bool splitVariable(const char* text, size_t* nameLength, const char** value, size_t* valueLength);

// The content room of the parameter records for the list: `usualRoom`, or more when a pair
// needs more to lie in one record (at most the largest room a record allows).
size_t paramsRecordRoom(char* const* variables, size_t usualRoom);

// Every "name=value" text of the null-terminated list (which may be null), in order, as a
// name-value pair; texts without '=' are skipped. A pair that fits in a record is never split
// across two: some applications take each parameter record apart on its own. False at the first
// failed put.
bool writeVariables(fcgi::RecordWriter& writer, char* const* variables);

// Called after each piece of the file has been put; false ends the body there (it could not be sent).
using BodyProgress = bool (*)(void* context);

// The body: bufferLength bytes from buffer, then up to contentLength - bufferLength more from
// file's current position, fewer when the file ends first. False at the first failed put, or
// when `progress` says to stop.
bool writeRequestBody(fcgi::RecordWriter& writer, const unsigned char* buffer, uint32_t bufferLength, FILE* file,
                      uint32_t contentLength, BodyProgress progress = nullptr, void* context = nullptr);

}  // namespace exchange
