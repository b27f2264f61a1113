// The MD5 digest of a text, from the system's cryptography.
#pragma once

#include <cstddef>

namespace os {

// The 16 digest bytes of `length` bytes; false when the system gave no digest.
bool md5Digest(const char* bytes, size_t length, unsigned char digest[16]) noexcept;

}  // namespace os
