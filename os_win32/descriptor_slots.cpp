#include "os_win32/descriptor_slots.h"

namespace transport {

int ChooseDescriptorSlot(const int32_t* kinds, int count, int32_t handleValue, int requestedSlot) {
  if (requestedSlot >= 0 && requestedSlot < count) return kinds[requestedSlot] == 0 ? requestedSlot : -1;
  if (handleValue <= 0) return -1;
  if (handleValue < count && kinds[handleValue] == 0) return handleValue;
  for (int slot = 1; slot < count; ++slot) {
    if (kinds[slot] == 0) return slot;
  }
  return -1;
}

}  // namespace transport
