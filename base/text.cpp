/*
 * Copies text views into terminated storage, either the caller's fixed room or an allocation owned
 * by the result.
 */
#include "base/text.h"

#include <cstring>

#include "base/memory.h"

namespace base {

bool copyTextInto(char* out, size_t room, std::string_view text) {
  if (room == 0) return false;
  const bool fits = text.size() < room;
  const size_t length = fits ? text.size() : room - 1;
  // An empty view may hold a null pointer, which memcpy must not get.
  if (length > 0) std::memcpy(out, text.data(), length);
  out[length] = '\0';
  return fits;
}

// Pairs with the tryAllocate in duplicateText.
void TextDeleter::operator()(char* text) const noexcept { releaseAllocation(text); }

OwnedText duplicateText(std::string_view text) {
  auto* copy = static_cast<char*>(tryAllocate(text.size() + 1));
  if (!copy) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return OwnedText(copy);
}

}  // namespace base
