// The choice of a DescriptorTable entry, over a plain array of entry kinds (0 = free).
#pragma once

#include <cstdint>

namespace transport {

// The entry a new descriptor takes, or -1:
//  - a requested slot within the table is taken when free, and nothing else is tried;
//  - otherwise the handle (as a signed number) must be positive; its own number is taken when it
//    indexes a free entry, else the lowest free entry from 1 (entry 0 is only ever requested).
int ChooseDescriptorSlot(const int32_t* kinds, int count, int32_t handleValue, int requestedSlot);

}  // namespace transport
