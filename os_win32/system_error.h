// The system's own words for an error code, for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// The system's text for `code`, without its line end or closing full stop, in `out`; what the text
// leaves to its caller ("%1 is not a valid application") is `subject`. False, and an empty text,
// when the system has none or it does not fit.
bool systemErrorText(uint32_t code, const char* subject, char* out, size_t room) noexcept;

// The system's text for `code` as it stands, inserts ("%1") left unfilled, without its line end,
// in `out`. False, and an empty text, when the system has none or it does not fit.
bool systemMessageText(uint32_t code, char* out, size_t room) noexcept;

}  // namespace os
