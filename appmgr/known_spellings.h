// The spellings of a per-script instance's file that requests have used, by the instance names of
// their digests: a spelling seen once reaches the instance again without a look at the file.
//
//   instance md5("D:\docs\a.php")   known: md5("D:/docs/a.php"), md5("D:/docs/./A.PHP"), ...   (at most 8)
//
// Any thread adds and asks without a lock: a slot is claimed, filled, then published, and never
// changes afterwards. A spelling beyond the last slot is not kept; its requests look at the file.
#pragma once

#include <atomic>
#include <cstddef>

#include "appmgr/routing_rules.h"
#include "base/ascii.h"
#include "base/text.h"

class KnownSpellings {
 public:
  static constexpr size_t kSlots = 8;

  bool holds(const char* instanceName) const noexcept {
    for (const Slot& slot : slots_)
      if (slot.state.load(std::memory_order_acquire) == kPublished &&
          base::equalIgnoringAsciiCase(slot.name, instanceName))
        return true;
    return false;
  }

  // False when every slot is taken (or the name does not fit one).
  bool add(const char* instanceName) noexcept {
    for (Slot& slot : slots_) {
      int empty = kEmpty;
      if (!slot.state.compare_exchange_strong(empty, kFilling, std::memory_order_acq_rel)) continue;
      const bool fits = base::copyTextInto(slot.name, sizeof slot.name, instanceName);
      slot.state.store(fits ? kPublished : kEmpty, std::memory_order_release);
      return fits;
    }
    return false;
  }

 private:
  static constexpr int kEmpty = 0, kFilling = 1, kPublished = 2;
  struct Slot {
    std::atomic<int> state{kEmpty};
    char name[kInstanceNameRoom] = {};
  };
  Slot slots_[kSlots];
};
