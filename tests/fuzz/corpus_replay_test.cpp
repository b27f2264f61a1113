// Each fuzz driver's invariants hold for every input of its corpus: the seeds and the inputs that
// once broke a parser (named crash-*). A broken invariant aborts the program, naming the input.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/fuzz/corpus_replay.h"

namespace {

class CorpusReplay : public testing::TestWithParam<size_t> {};

TEST_P(CorpusReplay, EveryInputKeepsTheInvariants) {
  const ReplayDriver& driver = replayDrivers()[GetParam()];
  ASSERT_FALSE(driver.inputs.empty()) << "no seeds in fuzz/corpus/" << driver.name;
  for (const ReplayInput& input : driver.inputs) {
    std::fprintf(stderr, "%s: %s\n", driver.name, input.name);
    EXPECT_EQ(0, driver.entry(input.data, input.size)) << input.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, CorpusReplay, testing::Range<size_t>(0, replayDrivers().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(replayDrivers()[info.param].name);
                         });

}  // namespace
