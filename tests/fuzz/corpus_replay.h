// The fuzz drivers and their corpora, as embedded in the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ReplayInput {
  const char* name;
  const unsigned char* data;
  size_t size;
};

struct ReplayDriver {
  const char* name;
  int (*entry)(const uint8_t* data, size_t size);
  std::vector<ReplayInput> inputs;
};

const std::vector<ReplayDriver>& replayDrivers();
