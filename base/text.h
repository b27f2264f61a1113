// Texts held in fixed room, and owned copies of texts.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace base {

// Copies `text` into `out` (room `room` bytes, terminator included) when it fits whole, and
// returns true. A text that does not fit is cut to room - 1 characters, terminated, and false is
// returned: the caller decides whether a cut text may be used (a name or a path never may).
bool copyTextInto(char* out, size_t room, std::string_view text);

// An owned, terminated copy of a text.
struct TextDeleter {
  void operator()(char* text) const noexcept;
};
using OwnedText = std::unique_ptr<char, TextDeleter>;

// A copy of `text`; null when memory ran out.
[[nodiscard]] OwnedText duplicateText(std::string_view text);

}  // namespace base
