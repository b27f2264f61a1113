#include "os_win32/descriptor_slots.h"

namespace transport {

int ChooseDescriptorSlot(const int32_t* kinds, int count, int32_t handleValue, int requestedSlot) {
  return chooseDescriptorSlotIn([kinds](int slot) { return kinds[slot]; }, count, handleValue, requestedSlot);
}

bool MayGrowForChoice(int32_t handleValue, int requestedSlot) {
  const bool requested = requestedSlot >= 0 && requestedSlot < kFirstPartEntries;
  return !requested && handleValue > 0;
}

}  // namespace transport
