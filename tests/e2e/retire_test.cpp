// Surplus processes are told to stop once they have been surplus for their Timeout. The pool's
// monitor looks every 10 seconds: the first pass that sees the surplus stamps it, a later one
// tells the oldest processes to stop, so an idle pool shrinks within about two passes.
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

TEST(EndToEndRetire, SurplusProcessesEndAfterTheirTimeout) {
  e2e::Site site;
  ASSERT_TRUE(site.registry.ok());
  site.registry.setString("idle.e2e", "AppPath", e2e::appPath());
  site.registry.setString("idle.e2e", "BindPath", e2e::uniqueBindPath("retire"));
  site.registry.setDword("idle.e2e", "StartServers", 1);
  site.registry.setDword("idle.e2e", "MaxServers", 3);
  site.registry.setDword("idle.e2e", "Timeout", 1);
  ASSERT_TRUE(site.docroot.write("idle.e2e", ""));
  ASSERT_TRUE(site.start()) << site.diagnostics();
  ASSERT_TRUE(e2e::waitUntil([&] { return site.startedPids().size() == 1; }, 30000));
  const DWORD first = site.startedPids().front();

  // Clients at once on a pool of one: finding its process busy, they grow it.
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) clients.emplace_back([&] { site.get("/idle.e2e?sleep=500"); });
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(e2e::waitUntil([&] { return site.livePids().size() == 3; }, 30000))
      << site.livePids().size() << " processes live\n" << site.diagnostics();

  // No request from here on: only the monitor reaps.
  ASSERT_TRUE(e2e::waitUntil([&] { return site.livePids().size() == 1; }, 60000))
      << site.livePids().size() << " processes still live";
  for (DWORD pid : site.startedPids()) {
    DWORD exitCode = 99;
    if (site.processes().running(pid)) {
      EXPECT_NE(pid, first) << "the oldest processes are the ones retired";
      continue;
    }
    ASSERT_TRUE(site.processes().waitForEnd(pid, 0, &exitCode));
    EXPECT_EQ(exitCode, 0u) << "process " << pid << " ended on its shutdown event";
  }
  EXPECT_EQ(site.get("/idle.e2e").status, 200);
  EXPECT_EQ(site.startedPids().size(), 3u) << "StartServers still live: nothing new is started";
}

}  // namespace
