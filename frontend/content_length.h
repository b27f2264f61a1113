// The request body's announced length, read from the "content-length" header text.
#pragma once

#include <cstdint>

// Reads the text as an unsigned 32-bit number whose base follows from its form: after optional
// white space and an optional sign, 0x or 0X means hexadecimal, a leading 0 octal, else decimal.
// Reading stops at the first character that is not a digit of that base; a minus sign negates
// modulo 2^32; a value that does not fit gives 4294967295. A null text gives 0.
uint32_t parseContentLength(const char* text);
