// The request as FastCGI records: the request id, the parameter pairs and the body, written
// into writer streams (which frame them as records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fcgx/fcgiapp.h"

namespace exchange {

// The request id of a request: the low 16 bits of its host record's address, never 0 (which
// FastCGI keeps for management records).
uint16_t requestIdFor(const void* hostRequest);

// Splits "name=value" at its first '='. False for a text without '='.
bool splitVariable(const char* text, size_t* nameLength, const char** value, size_t* valueLength);

// The two lengths of a pair, encoded together; returns the count of bytes (2 to 8).
size_t encodePairLengths(uint8_t* out, uint32_t nameLength, uint32_t valueLength);

// One pair in three puts: both lengths, the name's bytes, the value's bytes.
bool writeNameValuePair(FCGX_Stream* stream, const char* name, size_t nameLength, const char* value,
                        size_t valueLength);

// Every "name=value" text of the null-terminated list (which may be null), in order; texts
// without '=' are skipped. False at the first failed put.
bool writeVariables(FCGX_Stream* stream, char* const* variables);

// The body: bufferLength bytes from buffer, then up to contentLength - bufferLength more from
// file's current position, fewer when the file ends first. False at the first failed put.
bool writeRequestBody(FCGX_Stream* stream, const unsigned char* buffer, uint32_t bufferLength, FILE* file,
                      uint32_t contentLength);

}  // namespace exchange
