// Notice of configuration changes: every kind of change under the watched key is seen, once, and
// the watch goes on after each, also when the key itself was deleted and made anew.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "os_win32/registry_watch.h"
#include "tests/support/private_registry.h"
#include "tests/support/wait_until.h"

namespace {

using fcgitest::PrivateRegistry;

constexpr const char* kWatched = "SOFTWARE\\FASTCGI";

// A change is reported within a generous bound; the first call that sees it consumes it.
bool seesChange(os::RegistryWatch& watch) { return watch.changedWithin(fcgitest::kGenerousWaitMs); }

struct Change {
  const char* what;
  std::function<bool(PrivateRegistry&)> make;
};

TEST(RegistryWatch, SeesEveryKindOfChangeOnceAndGoesOn) {
  PrivateRegistry registry;
  ASSERT_TRUE(registry.ok());
  auto scope = registry.overrideLocalMachine();
  ASSERT_TRUE(scope.active());
  ASSERT_TRUE(registry.setString("php", "AppPath", "C:\\php.exe"));

  os::RegistryWatch watch;
  ASSERT_TRUE(watch.watchLocalMachine(kWatched));
  EXPECT_FALSE(watch.changedWithin(0)) << "nothing changed yet";

  const Change changes[] = {
      {"a value of the key itself", [](PrivateRegistry& r) { return r.setDword("", "StopTimeout", 5); }},
      {"a value of a subkey", [](PrivateRegistry& r) { return r.setDword("php", "MaxServers", 3); }},
      {"a new subkey", [](PrivateRegistry& r) { return r.createSubkey("perl"); }},
      {"a value deleted", [](PrivateRegistry& r) { return RegDeleteValueA(r.key("php"), "MaxServers") == ERROR_SUCCESS; }},
      {"a subkey deleted", [](PrivateRegistry& r) { return RegDeleteKeyA(r.key(""), "perl") == ERROR_SUCCESS; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(change.make(registry));
    EXPECT_TRUE(seesChange(watch));
    EXPECT_FALSE(watch.changedWithin(0)) << "one change is reported once";
    EXPECT_TRUE(watch.valid());
  }
}

// Deleted and made again, as an import of a whole configuration does; or made only after the
// watch began: the watch sees the key go and come, and what is written into it afterwards.
TEST(RegistryWatch, FollowsTheKeyAsItGoesAndComes) {
  PrivateRegistry registry;
  ASSERT_TRUE(registry.ok());
  auto scope = registry.overrideLocalMachine();
  ASSERT_TRUE(scope.active());

  os::RegistryWatch watch;
  ASSERT_TRUE(watch.watchLocalMachine(kWatched));
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &software), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(software, "FASTCGI"), ERROR_SUCCESS);
  RegCloseKey(software);
  EXPECT_TRUE(seesChange(watch)) << "the key deleted";
  EXPECT_TRUE(watch.valid()) << "its parent is still watched";

  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(seesChange(watch)) << "the key made";
  DWORD five = 5;
  ASSERT_EQ(RegSetValueExA(made, "StopTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), sizeof five),
            ERROR_SUCCESS);
  RegCloseKey(made);
  EXPECT_TRUE(seesChange(watch)) << "a value of the new key";
}

TEST(RegistryWatch, NothingIsWatchedWhereNoKeyCanBeOpened) {
  PrivateRegistry registry;
  ASSERT_TRUE(registry.ok());
  auto scope = registry.overrideLocalMachine();
  os::RegistryWatch watch;
  EXPECT_FALSE(watch.watchLocalMachine("SOFTWARE\\NoSuchVendor\\NoSuchProduct"));
  EXPECT_FALSE(watch.valid());
  EXPECT_FALSE(watch.changedWithin(0));
}

}  // namespace
