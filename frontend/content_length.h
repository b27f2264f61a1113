// The request body's announced length, read from the "content-length" header text.
#pragma once

#include <cstdint>

// What the header text says. Only a plain decimal number counts: "0", or digits without a leading
// zero, with at most blanks (space, tab) around them. Anything else ("010", "0x10", "-1", "+5",
// "1 2", an empty text) is Malformed, never read in another base: a length the host and the
// module read differently would let the client smuggle a second request in the first one's body.
// A number past 4294967295 is TooLarge. A null text (no header) is a valid 0.
struct ContentLength {
  enum class Form { Valid, Malformed, TooLarge };
  Form form = Form::Valid;
  uint32_t value = 0;
};
ContentLength parseContentLength(const char* text);
