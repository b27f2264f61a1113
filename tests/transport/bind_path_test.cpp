/*
 * Checks a table of bind paths against the port ParseBindPort must return: 123456 is cut to 12345,
 * 65536 gives 0.
 */
#include <gtest/gtest.h>

#include "os_win32/bind_path.h"

TEST(ParseBindPort, Cases) {
  struct Case { const char* bindPath; unsigned port; } cases[] = {
      {"app1", 0}, {":8000", 8000}, {"localhost:8000", 8000}, {"x:123456", 12345},
      {"x:65536", 0}, {"x:-1", 65535}, {"name:", 0}, {"a:b", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::ParseBindPort(c.bindPath), c.port) << c.bindPath;
}
