// Bind paths: the texts that name an application endpoint.
#pragma once

#include <cstdint>

namespace transport {

// The port of a bind path: the number after its first colon, low 16 bits; 0 selects a named pipe.
uint16_t ParseBindPort(const char* bindPath);

}  // namespace transport
