// The choice of a DescriptorTable entry and the shape of a table that grows, over plain data.
//
//   descriptors 0..127          the first part, fixed in place (entry 0 only when asked for)
//   descriptors 128..255        part 1, made when the first 128 are all taken
//   descriptors 256..383        part 2, ...                     up to kMostDescriptors
//
// Parts are only ever added, never moved or freed, so an entry stays where it is for the life of
// the process and a descriptor can be read without the table's lock.
#pragma once

#include <cstdint>

namespace transport {

inline constexpr int kFirstPartEntries = 128;
inline constexpr int kGrownPartEntries = 128;
inline constexpr int kMostGrownParts = 63;
inline constexpr int kMostDescriptors = kFirstPartEntries + kGrownPartEntries * kMostGrownParts;

// Where a descriptor of kFirstPartEntries or more lives: its grown part (0 = the first one grown)
// and its index there.
struct GrownPlace {
  int part;
  int index;
};
constexpr GrownPlace grownPlaceOf(int descriptor) {
  return GrownPlace{(descriptor - kFirstPartEntries) / kGrownPartEntries,
                    (descriptor - kFirstPartEntries) % kGrownPartEntries};
}

// The entry a new descriptor takes among `count` entries, or -1; `kindAt(i)` is entry i's kind
// (0 = free):
//  - a requested slot within the first part is taken when free, and nothing else is tried;
//  - otherwise the handle (as a signed number) must be positive; its own number is taken when it
//    indexes a free entry of the first part, else the lowest free entry from 1 (entry 0 is only
//    ever requested).
template <typename KindAt>
int chooseDescriptorSlotIn(KindAt kindAt, int count, int32_t handleValue, int requestedSlot) {
  const int firstPart = count < kFirstPartEntries ? count : kFirstPartEntries;
  if (requestedSlot >= 0 && requestedSlot < firstPart) return kindAt(requestedSlot) == 0 ? requestedSlot : -1;
  if (handleValue <= 0) return -1;
  if (handleValue < firstPart && kindAt(handleValue) == 0) return handleValue;
  for (int slot = 1; slot < count; ++slot) {
    if (kindAt(slot) == 0) return slot;
  }
  return -1;
}

// The same over a plain array of kinds.
int ChooseDescriptorSlot(const int32_t* kinds, int count, int32_t handleValue, int requestedSlot);

// Whether a choice that found no entry may be met by growing the table: only a search for a free
// entry (no requested slot, a real handle) is; a requested slot in use fails as it is.
bool MayGrowForChoice(int32_t handleValue, int requestedSlot);

}  // namespace transport
