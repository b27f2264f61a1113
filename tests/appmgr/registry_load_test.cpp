// The registry load against the schema's edge cases, in a private registry per test process.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/manager_lifecycle.h"
#include "tests/appmgr/test_support.h"

using namespace appmgr_test;

namespace {

// Follows the manager's linked list from its first application, so the result keeps list order,
// and tests that compare whole name lists check that order too. The pointers are borrowed from the
// manager. With no manager the result is empty.
std::vector<Application*> applications() {
  std::vector<Application*> all;
  if (ApplicationManager* m = currentManager())
    for (Application* a = m->first.load(); a; a = nextApplication(a)) all.push_back(a);
  return all;
}

// Compares names exactly, letter case included, and returns the first match in list order, or
// nullptr when no application was loaded under that name.
Application* applicationNamed(const std::string& name) {
  for (Application* a : applications())
    if (name == a->name) return a;
  return nullptr;
}

// An environment block is a run of NUL-terminated strings closed by an empty one: "A=1\0B=2\0\0"
// gives two entries. Stepping by strlen + 1 passes over each terminator, and the walk stops at the
// first empty string.
std::vector<std::string> entriesOf(const char* block) {
  std::vector<std::string> entries;
  for (const char* p = block; *p; p += std::strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

// Every entry of `name` (exact spelling of the name part ignored for letter case).
std::vector<std::string> valuesOf(Application* application, const std::string& name) {
  // Collects every match instead of stopping at the first, so comparing with a one-element vector
  // also proves that the block holds no duplicate of the name.
  std::vector<std::string> values;
  for (const std::string& entry : entriesOf(application->environment.block())) {
    size_t equals = entry.find('=');
    // Entries that begin with '=' are passed over because Windows keeps per-drive current
    // directories that way ("=C:=C:\dir"). The split is at the first '=', so "APPMGR_C=b=c" has
    // the value "b=c".
    if (equals == std::string::npos || equals == 0) continue;
    if (_stricmp(entry.substr(0, equals).c_str(), name.c_str()) == 0) values.push_back(entry.substr(equals + 1));
  }
  return values;
}

class RegistryLoad : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, and before the fixture's members are
  // destroyed, so the manager stops while the private registry still exists.
  void TearDown() override { stopApplicationManager(); }
  PrivateRegistry registry;
};

TEST_F(RegistryLoad, NoRootKeyLoadsNothing) {
  startApplicationManager();
  ASSERT_NE(currentManager(), nullptr);
  EXPECT_TRUE(applications().empty());
  EXPECT_EQ(globalSettings.maxPostData, 0);
  EXPECT_EQ(globalSettings.customVarCount, 0);
  EXPECT_EQ(globalSettings.startServers, 0u);
  EXPECT_EQ(globalSettings.maxServers, 0u);
  char path[] = "C:/x/app.php";
  EXPECT_EQ(routedBindPath(path), nullptr);
  char interface[16] = {};
  GetEnvironmentVariableA("FCGI_INTERFACE", interface, sizeof interface);
  EXPECT_STREQ(interface, "NSAPI");
}

// A stored 0 is judged per value: StartServers and Impersonate keep it, while MaxServers falls
// back to 25. IncrementServers is not stored and gets 2.
TEST_F(RegistryLoad, ModuleWideValues) {
  HKEY root = registry.root();
  setDword(root, "MaxPostData", 4096);
  // A name counts only once its line end is found, so "left over" is not a third name.
  setValue(root, "CustomVars", REG_BINARY, "HTTP_X_ONE\r\nHTTP_X_TWO\r\nleft over");
  setDword(root, "StartServers", 0);
  setDword(root, "MaxServers", 0);
  setText(root, "Timeout", "30");  // wrong type: the default
  setDword(root, "Impersonate", 0);
  startApplicationManager();
  EXPECT_EQ(globalSettings.maxPostData, 4096);
  ASSERT_EQ(globalSettings.customVarCount, 2);
  EXPECT_STREQ(globalSettings.customVarNames[0], "HTTP_X_ONE");
  EXPECT_STREQ(globalSettings.customVarNames[1], "HTTP_X_TWO");
  EXPECT_EQ(globalSettings.startServers, 0u);
  EXPECT_EQ(globalSettings.incrementServers, 2u);
  EXPECT_EQ(globalSettings.maxServers, 25u);
  EXPECT_EQ(globalSettings.timeout, 600u);
  EXPECT_EQ(globalSettings.impersonate, 0u);
}

// The root key exists here, so StartServers and Impersonate take their default of 1, while the two
// values of the wrong type are treated as if absent.
TEST_F(RegistryLoad, ModuleWideValuesOfTheWrongKind) {
  HKEY root = registry.root();
  // Four bytes, the right size for a DWORD, so only the type can disqualify it. The explicit
  // length is needed because the literal contains NULs.
  setValue(root, "MaxPostData", REG_BINARY, std::string("\x10\0\0\0", 4));
  setText(root, "CustomVars", "HTTP_X\n");
  startApplicationManager();
  EXPECT_EQ(globalSettings.maxPostData, 0);
  EXPECT_EQ(globalSettings.customVarCount, 0);
  EXPECT_EQ(globalSettings.startServers, 1u);
  EXPECT_EQ(globalSettings.impersonate, 1u);
}

TEST_F(RegistryLoad, SubkeysAndTheirTexts) {
  const std::string exe = childPath();
  setDword(registry.root(), "StartServers", 0);  // templates and pools here start nothing
  struct Sub { const char* name; DWORD appPathType; std::string appPath; } subs[] = {
      {"a-plain", REG_SZ, exe + '\0'},
      {"b-no-app-path", 0, ""},
      {"c-expand-sz", REG_EXPAND_SZ, exe + '\0'},
      {"d-too-long", REG_SZ, std::string(260, 'x')},
      {"e-unterminated", REG_SZ, "C:\\short.exe"},
      {"f-longest-fits", REG_SZ, std::string(259, 'y')},
  };
  for (const auto& s : subs) {
    HKEY key = registry.app(s.name);
    if (s.appPathType) setValue(key, "AppPath", s.appPathType, s.appPath);
  }
  HKEY plain = registry.app("a-plain");
  setText(plain, "Args", "-x 1");
  setValue(plain, "BindPath", REG_EXPAND_SZ, std::string("ignored\0", 8));
  setValue(plain, "Filter", REG_DWORD, std::string("\x07\0\0\0", 4));

  testing::internal::CaptureStderr();
  startApplicationManager();
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (Application* a : applications()) names.push_back(a->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-plain", "e-unterminated", "f-longest-fits"}));
  // Each subkey left out says so at load, with why.
  for (const char* line : {"Application [b-no-app-path] not loaded: it has no AppPath\n",
                           "Application [c-expand-sz] not loaded: its AppPath is not of type REG_SZ (stored as type 2)\n",
                           "Application [d-too-long] not loaded: its AppPath is longer than 259 characters\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(log.find("Application [a-plain]"), std::string::npos) << log;
  Application* a = applicationNamed("a-plain");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->appPath), exe);
  EXPECT_STREQ(a->args, "-x 1");
  EXPECT_STREQ(a->bindPath, "");
  EXPECT_EQ(a->filter, 7u);
  EXPECT_STREQ(applicationNamed("e-unterminated")->appPath, "C:\\short.exe");
  EXPECT_EQ(std::string(applicationNamed("f-longest-fits")->appPath), std::string(259, 'y'));
}

// A name of 32 characters or more does not fit an application's name: that subkey alone is left
// out, with a line; the subkeys enumerated after it load.
TEST_F(RegistryLoad, NameOfThirtyTwoCharactersSkipsThatSubkeyAlone) {
  setDword(registry.root(), "StartServers", 0);
  const std::string longest(31, 'k');
  const std::string tooLong = "m" + std::string(31, 'x');
  const std::string farTooLong = "n" + std::string(99, 'y');
  for (const std::string& name : {std::string("a-before"), longest, tooLong, farTooLong, std::string("z-after")})
    setText(registry.app(name), "AppPath", childPath());
  testing::internal::CaptureStderr();
  startApplicationManager();
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (Application* a : applications()) names.push_back(a->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-before", longest, "z-after"}));
  for (const std::string& name : {tooLong, farTooLong})
    EXPECT_NE(log.find("Application [" + name + "] not loaded: its name has " + std::to_string(name.size()) +
                       " characters, more than the 31 an application's name holds\n"),
              std::string::npos)
        << log;
  EXPECT_EQ(log.find("Application [" + longest + "]"), std::string::npos) << log;
}

TEST_F(RegistryLoad, PoolCountsOverModuleDefaults) {
  HKEY root = registry.root();
  setDword(root, "IncrementServers", 3);
  setDword(root, "Timeout", 90);
  setDword(root, "StartServers", 0);
  // The wanted numbers are start, increment, maximum and timeout. p2 has a start of 5 and no
  // increment, so it gets 5 / 2 = 2, not the module's 3. For p3 half of 1 would be 0, so the
  // module's 3 applies, and its zero maximum and timeout count as unset. p4's zero increment
  // becomes 10 / 2 = 5.
  struct Case { const char* name; std::optional<DWORD> start, inc, max, timeout; uint32_t want[4]; } cases[] = {
      {"p1", {}, {}, {}, {}, {0, 3, 25, 90}},
      {"p2", 5, {}, {}, {}, {5, 2, 25, 90}},
      {"p3", 1, {}, 0, 0, {1, 3, 25, 90}},
      {"p4", 10, 0, 7, 15, {10, 5, 7, 15}},
  };
  for (const auto& c : cases) {
    HKEY key = registry.app(c.name);
    setText(key, "AppPath", childPath());
    if (c.start) setDword(key, "StartServers", *c.start);
    if (c.inc) setDword(key, "IncrementServers", *c.inc);
    if (c.max) setDword(key, "MaxServers", *c.max);
    if (c.timeout) setDword(key, "Timeout", *c.timeout);
  }
  startApplicationManager();
  for (const auto& c : cases) {
    Application* a = applicationNamed(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->startServers, c.want[0]) << c.name;
    EXPECT_EQ(a->incrementServers, c.want[1]) << c.name;
    EXPECT_EQ(a->maxServers, c.want[2]) << c.name;
    EXPECT_EQ(a->timeout, c.want[3]) << c.name;
    // No case sets a BindPath, and an application without one starts no process at load, even with
    // a StartServers of 5 or 10.
    EXPECT_EQ(a->serverCount, 0u) << c.name;
  }
}

// The configuration that once started over a thousand processes a second: process counts above
// 1024 are refused at load, each with one line that says what is used instead; the application is
// still loaded (its template here starts nothing).
TEST_F(RegistryLoad, ProcessCountsAboveTheBoundAreRefusedWithALine) {
  HKEY root = registry.root();
  setDword(root, "StartServers", 0xFFFFFFFF);
  setDword(root, "MaxServers", 0xFFFFFFFF);
  setDword(root, "IncrementServers", 1024);
  struct Case { const char* name; std::optional<DWORD> start, inc, max; uint32_t want[3]; std::vector<std::string> lines; } cases[] = {
      {".t1", {}, {}, {}, {1, 1024, 25}, {}},
      {".t2", 1025, 4, 2000, {1, 4, 25},
       {"Application [.t2]: StartServers 1025 is refused (above 1024, the most processes the module runs); it counts "
        "as missing, and 1 is used\n",
        "Application [.t2]: MaxServers 2000 is refused (above 1024, the most processes the module runs); it counts as "
        "missing, and 25 is used\n"}},
      {".t3", 8, 0xFFFFFFFF, 1024, {8, 4, 1024},
       {"Application [.t3]: IncrementServers 4294967295 is refused (above 1024, the most processes the module runs); "
        "it counts as missing, and 4 is used\n"}},
  };
  for (const auto& c : cases) {
    HKEY key = registry.app(c.name);
    setText(key, "AppPath", childPath());
    if (c.start) setDword(key, "StartServers", *c.start);
    if (c.inc) setDword(key, "IncrementServers", *c.inc);
    if (c.max) setDword(key, "MaxServers", *c.max);
  }
  testing::internal::CaptureStderr();
  startApplicationManager();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* line : {"Module-wide StartServers 4294967295 is refused (above 1024, the most processes the module "
                           "runs); it counts as missing, and 1 is used\n",
                           "Module-wide MaxServers 4294967295 is refused (above 1024, the most processes the module "
                           "runs); it counts as missing, and 25 is used\n"})
    EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("Module-wide IncrementServers"), std::string::npos) << "1024 counts: " << log;
  for (const auto& c : cases) {
    Application* a = applicationNamed(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->startServers, c.want[0]) << c.name;
    EXPECT_EQ(a->incrementServers, c.want[1]) << c.name;
    EXPECT_EQ(a->maxServers, c.want[2]) << c.name;
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    const std::string subject = std::string("Application [") + c.name + "]";
    size_t count = 0;
    for (size_t at = log.find(subject); at != std::string::npos; at = log.find(subject, at + 1)) ++count;
    EXPECT_EQ(count, c.lines.size()) << c.name << ": " << log;
  }
}

TEST_F(RegistryLoad, EnvironmentOfConfiguredApplications) {
  using V = std::vector<std::string>;
  setDword(registry.root(), "StartServers", 0);
  // A carriage return ends an entry; a line feed just before it is dropped, but one after it
  // becomes part of the next name, as in e4. Text without a final carriage return is lost (e2),
  // and a NUL ends the whole value (ea). In e5 and e6 the module's own entries replace the
  // configured ones. e7 is 1020 + 1 + 4 = 1025 bytes long, and its complete A=1 does not arrive.
  struct Case { const char* name; DWORD type; std::string bytes; const char* variable; V values; } cases[] = {
      {"e1", REG_BINARY, "APPMGR_A=1\rAPPMGR_B=2\r", "APPMGR_B", {"2"}},
      {"e2", REG_BINARY, "APPMGR_A=1\rAPPMGR_B=2", "APPMGR_B", {}},
      {"e3", REG_BINARY, "APPMGR_A=1\n\rAPPMGR_B=2\n\r", "APPMGR_A", {"1"}},
      {"e4", REG_BINARY, "APPMGR_A=1\r\nAPPMGR_B=2\r\n", "\nAPPMGR_B", {"2"}},
      {"e5", REG_BINARY, "FCGI_SERVER_VERSION=9\r", "FCGI_SERVER_VERSION", {"2.2.2 0.5.2 beta"}},
      {"e6", REG_BINARY, "_FCGI_NTAUTH_IMPERSONATE_=0\r", "_FCGI_NTAUTH_IMPERSONATE_", {"1"}},
      {"e7", REG_BINARY, std::string(1020, 'x') + "\rA=1\r", "A", {}},
      {"e8", REG_MULTI_SZ, std::string("APPMGR_A=1\r\0\0", 13), "APPMGR_A", {}},
      {"e9", REG_BINARY, "NOEQUALS\r=hidden\rAPPMGR_C=b=c\rAPPMGR_D=\r", "APPMGR_C", {"b=c"}},
      {"ea", REG_BINARY, std::string("APPMGR_E=1\r\0APPMGR_F=2\r", 23), "APPMGR_F", {}},
  };
  for (const auto& c : cases) {
    HKEY key = registry.app(c.name);
    setText(key, "AppPath", childPath());
    setValue(key, "Environment", c.type, c.bytes);
  }
  startApplicationManager();
  for (const auto& c : cases) {
    Application* a = applicationNamed(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(valuesOf(a, c.variable), c.values) << c.name;
    EXPECT_EQ(valuesOf(a, "FCGI_SERVER_VERSION"), V{"2.2.2 0.5.2 beta"}) << c.name;
    EXPECT_EQ(valuesOf(a, "_FCGI_NTAUTH_IMPERSONATE_"), V{"1"}) << c.name;
    EXPECT_EQ(valuesOf(a, "FCGI_INTERFACE"), V{"NSAPI"}) << c.name;
    // Catches configured text without '=', such as NOEQUALS in e9, which must not reach the block.
    for (const std::string& entry : entriesOf(a->environment.block()))
      EXPECT_NE(entry.find('='), std::string::npos) << c.name << ": " << entry;
  }
  // One empty string means that the variable is present with an empty value; an absent variable
  // would give an empty vector.
  EXPECT_EQ(valuesOf(applicationNamed("e9"), "APPMGR_D"), V{""});
  EXPECT_EQ(valuesOf(applicationNamed("ea"), "APPMGR_E"), V{"1"});
}

// With impersonation off the module does not write its own entry, so the configured 0 survives.
// Under the default setting the same configuration ends up as 1, as case e6 above shows.
TEST_F(RegistryLoad, ImpersonationOffKeepsTheConfiguredEntry) {
  setDword(registry.root(), "StartServers", 0);
  setDword(registry.root(), "Impersonate", 0);
  HKEY key = registry.app("off");
  setText(key, "AppPath", childPath());
  setValue(key, "Environment", REG_BINARY, "_FCGI_NTAUTH_IMPERSONATE_=0\r");
  startApplicationManager();
  EXPECT_EQ(valuesOf(applicationNamed("off"), "_FCGI_NTAUTH_IMPERSONATE_"), std::vector<std::string>{"0"});
}

}  // namespace

namespace {

// A bind path whose port is no port is not loaded: read as the transport reads it, it would reach
// another port or a pipe. The others around it load; DocumentRoot is kept as written.
TEST_F(RegistryLoad, BindPathPortOutsideItsRangeIsNotLoaded) {
  setDword(registry.root(), "StartServers", 0);  // nothing listens; only the table is looked at
  const struct {
    const char* name;
    const char* bindPath;
    bool loaded;
  } cases[] = {{"far", ":70000", false},  {"minus", "x:-1", false}, {"wrap", "x:65536", false},
               {"zero", "x:0", false},    {"top", "x:65535", true}, {"pipe", "name:", true}};
  for (const auto& c : cases) {
    HKEY app = registry.app(c.name);
    setText(app, "AppPath", childPath());
    setText(app, "BindPath", c.bindPath);
  }
  setText(registry.app("top"), "DocumentRoot", "/srv/www");
  startApplicationManager();
  for (const auto& c : cases) EXPECT_EQ(applicationNamed(c.name) != nullptr, c.loaded) << c.bindPath;
  ASSERT_NE(applicationNamed("top"), nullptr);
  EXPECT_STREQ(applicationNamed("top")->documentRoot, "/srv/www");
  EXPECT_STREQ(applicationNamed("pipe")->documentRoot, "");
}

}  // namespace
