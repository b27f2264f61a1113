// The platform-free rules of the transport: bind paths and the choice of a descriptor entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os_win32/bind_path.h"
#include "os_win32/descriptor_slots.h"

namespace {

// A text rule in the module's form, over a buffer that held something before, checked to agree
// with the form the check tool uses.
using BufferRule = bool (*)(const char*, base::ByteBuffer*);
using StringRule = std::string (*)(const char*);
std::string textOf(BufferRule rule, StringRule asString, const char* bindPath) {
  base::ByteBuffer text;
  EXPECT_TRUE(text.append("stale text", 10));
  if (!rule(bindPath, &text)) return "(no memory)";
  EXPECT_EQ(text.size(), std::strlen(text.chars()) + 1) << "one terminator, at the end: " << bindPath;
  EXPECT_EQ(asString(bindPath), text.chars()) << bindPath;
  return text.chars();
}

TEST(ParseBindPort, Cases) {
  struct Case { const char* bindPath; unsigned port; } cases[] = {
      {"app1", 0}, {":8000", 8000}, {"localhost:8000", 8000}, {"x:123456", 12345},
      {"x:65536", 0}, {"x:-1", 65535}, {"name:", 0}, {"a:b", 0}, {"x:abc", 0},
      {"web1:8000", 8000}, {"a:1:2", 1}, {"x: 80", 80}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::ParseBindPort(c.bindPath), c.port) << c.bindPath;
}

// A number after the colon that is no port is refused where the bind path is configured: read as
// ParseBindPort reads it, it would name another port or a pipe.
TEST(BindPortInRange, Cases) {
  struct Case { const char* bindPath; bool inRange; } cases[] = {
      {"app1", true}, {":8000", true}, {"localhost:1", true}, {"x:65535", true}, {"x: 80", true},
      {"name:", true}, {"a:b", true}, {"a:1:2", true}, {"", true},
      {":70000", false}, {"x:-1", false}, {"x:65536", false}, {"x:0", false}, {"x:123456", false},
      {"x:+80", false}, {"x:00000", false}, {"x:99999999999999999999", false}, {"x:000080", false},
      {"x:    80", false}, {"x:00080", true}, {"x:   80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::IsBindPortInRange(c.bindPath), c.inRange) << c.bindPath;
}

TEST(BuildPipeName, PrefixAndTheWholeBindPath) {
  struct Case { const char* bindPath; const char* name; } cases[] = {
      {"app1", "\\\\.\\pipe\\FastCGI\\app1"},
      {"x:65536", "\\\\.\\pipe\\FastCGI\\x:65536"},
      {"name:", "\\\\.\\pipe\\FastCGI\\name:"},
      {"0123456789abcdef0123456789abcdef", "\\\\.\\pipe\\FastCGI\\0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(transport::BuildPipeName, transport::BuildPipeName, c.bindPath), c.name) << c.bindPath;
  }
  std::string longest(259, 'p');  // the longest bind path an application record holds
  EXPECT_EQ(textOf(transport::BuildPipeName, transport::BuildPipeName, longest.c_str()),
            transport::kPipeNamePrefix + longest);
}

TEST(ConnectHostOf, TextBeforeTheFirstColon) {
  struct Case { const char* bindPath; const char* host; } cases[] = {
      {":8000", "localhost"}, {"localhost:8000", "localhost"}, {"web1:8000", "web1"},
      {"10.0.0.1:80", "10.0.0.1"}, {"a:1:2", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(transport::ConnectHostOf, transport::ConnectHostOf, c.bindPath), c.host) << c.bindPath;
  }
}

TEST(ListeningHost, WhoMayListenAndOnWhichAddresses) {
  struct Case { const char* bindPath; bool allowed; bool allAddresses; } cases[] = {
      {":8000", true, true},
      {"localhost:8000", true, false},
      {"localhostX:8000", true, false},
      {"LOCALHOST:8000", false, false},
      {"web1:8000", false, false},
      {"127.0.0.1:8000", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport::IsListenHostAllowed(c.bindPath), c.allowed) << c.bindPath;
    EXPECT_EQ(transport::ListensOnAllAddresses(c.bindPath), c.allAddresses) << c.bindPath;
  }
}

// Entries listed as taken; every other entry of a 128-entry table is free.
int choose(std::vector<int> taken, int32_t handle, int requested) {
  std::vector<int32_t> kinds(128, 0);
  for (int slot : taken) kinds[slot] = 6;
  return transport::ChooseDescriptorSlot(kinds.data(), 128, handle, requested);
}

std::vector<int> allTakenExcept(std::vector<int> free) {
  std::vector<int> taken;
  for (int slot = 0; slot < 128; ++slot) {
    if (std::find(free.begin(), free.end(), slot) == free.end()) taken.push_back(slot);
  }
  return taken;
}

TEST(ChooseDescriptorSlot, Rules) {
  struct Case { int line; std::vector<int> taken; int32_t handle; int requested; int expected; } cases[] = {
      {__LINE__, {}, 7, -1, 7},                      // the handle's own number
      {__LINE__, {7}, 7, -1, 1},                     // else the lowest free entry from 1
      {__LINE__, {1, 2, 7}, 7, -1, 3},
      {__LINE__, {}, 127, -1, 127},
      {__LINE__, {}, 128, -1, 1},                    // a handle beyond the table
      {__LINE__, {}, 0x1234, -1, 1},
      {__LINE__, {}, 0, -1, -1},                     // no handle
      {__LINE__, {}, -4, -1, -1},
      {__LINE__, {}, 300, 0, 0},                     // a requested free slot, entry 0 included
      {__LINE__, {}, 300, 127, 127},
      {__LINE__, {5}, 300, 5, -1},                   // a requested slot in use: no other is tried
      {__LINE__, {}, 300, 128, 1},                   // beyond the table is no request
      {__LINE__, {}, 0, 2, 2},                       // a request does not look at the handle
      {__LINE__, allTakenExcept({0}), 300, -1, -1},  // entry 0 is never chosen by search
      {__LINE__, allTakenExcept({0}), 300, 0, 0},
      {__LINE__, allTakenExcept({}), 300, -1, -1},
      {__LINE__, allTakenExcept({126}), 5, -1, 126},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.taken, c.handle, c.requested), c.expected) << "line " << c.line;
}

}  // namespace
