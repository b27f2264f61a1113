// The system's own words for an error code, for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// The system's text for `code`, without its line end or closing full stop, in `out` (cut to fit);
// false, and an empty text, when the system has none.
bool systemErrorText(uint32_t code, char* out, size_t room) noexcept;

}  // namespace os
