// The spellings an instance keeps: found again in any letter case, at most kSlots, and whole when
// many threads add at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "appmgr/known_spellings.h"

namespace {

// Pads the number on the left with 'a' to 32 characters, so names differ only at the end and have
// letters whose case can vary.
std::string nameNumber(int n) {
  std::string name = std::to_string(n);
  return std::string(32 - name.size(), 'a') + name;
}

TEST(KnownSpellings, HoldsWhatWasAddedUpToItsRoom) {
  KnownSpellings known;
  EXPECT_FALSE(known.holds(nameNumber(0).c_str()));
  for (size_t i = 0; i < KnownSpellings::kSlots; ++i) EXPECT_TRUE(known.add(nameNumber(static_cast<int>(i)).c_str()));
  EXPECT_FALSE(known.add(nameNumber(99).c_str())) << "no room is left";
  for (size_t i = 0; i < KnownSpellings::kSlots; ++i) EXPECT_TRUE(known.holds(nameNumber(static_cast<int>(i)).c_str()));
  EXPECT_FALSE(known.holds(nameNumber(99).c_str()));
  // This is name 0 in capitals; the next line drops its last character, and a mere prefix must not
  // match.
  EXPECT_TRUE(known.holds("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA0"));
  EXPECT_FALSE(known.holds("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
}

TEST(KnownSpellings, ConcurrentAddsEachTakeASlotOfTheirOwn) {
  for (int round = 0; round < 50; ++round) {
    KnownSpellings known;
    std::vector<std::thread> threads;
    // Four more threads than slots, so some adds must be refused. The elements are int because
    // each thread writes its own, and vector<bool> would pack neighbours into shared bytes.
    std::vector<int> added(KnownSpellings::kSlots + 4, 0);
    for (size_t t = 0; t < added.size(); ++t)
      threads.emplace_back([&, t] { added[t] = known.add(nameNumber(static_cast<int>(t)).c_str()); });
    for (auto& thread : threads) thread.join();
    size_t kept = 0;
    for (size_t t = 0; t < added.size(); ++t) {
      kept += added[t];
      // A name is held exactly when its add returned true, so no add is lost or overwritten by
      // another.
      EXPECT_EQ(known.holds(nameNumber(static_cast<int>(t)).c_str()), added[t] == 1) << t;
    }
    EXPECT_EQ(kept, KnownSpellings::kSlots);
  }
}

}  // namespace
