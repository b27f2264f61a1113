// Routing over real files: extensions, file names, path info cut and restored, letter case,
// templates and the per-script instances made from them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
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

void touch(const std::string& path) {
  win::UniqueFile file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::vector<Application*> applications() {
  std::vector<Application*> all;
  for (Application* a = currentManager()->first.load(); a; a = nextApplication(a)) all.push_back(a);
  return all;
}

size_t instanceCount() {
  size_t n = 0;
  for (Application* a : applications()) n += a->name[0] == '\0';
  return n;
}

Application* applicationWithBindPath(const char* bindPath) {
  for (Application* a : applications())
    if (bindPath && std::string(a->bindPath) == bindPath) return a;
  return nullptr;
}

// Routes a copy of `path` and checks the caller's text comes back unchanged.
std::string routed(const std::string& path) {
  std::string text = path;
  const char* result = routedBindPath(text.data());
  EXPECT_EQ(text, path);
  return result ? result : "(none)";
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = makeTempFolder("docs");
    for (const char* file : {"app.php", "other.php", "report.exe", "index.php", "x.fcgi", "noext"})
      touch(docs + "\\" + file);
    CreateDirectoryA((docs + "\\folder.php").c_str(), nullptr);
    CreateDirectoryA("C:\\fcgi-appmgr", nullptr);
    CreateDirectoryA("C:\\fcgi-appmgr\\docs", nullptr);
    touch("C:\\fcgi-appmgr\\docs\\app.php");

    HKEY root = registry.root();
    setDword(root, "StartServers", 0);  // instances are made, but start no process here
    setDword(root, "Impersonate", 1);
    // Enumerated in name order: the .fcgi pool, the .php template, then the file names.
    HKEY fcgi = registry.app(".fcgi");
    setText(fcgi, "AppPath", childPath());
    setText(fcgi, "BindPath", "fcgi-pool");
    HKEY php = registry.app(".php");
    setText(php, "AppPath", childPath());
    setText(php, "Args", "template-args");
    setDword(php, "MaxServers", 7);
    setDword(php, "Timeout", 42);
    setDword(php, "IncrementServers", 3);
    setDword(php, "Filter", 5);
    setValue(php, "Environment", REG_BINARY, "APPMGR_TEMPLATE=1\r");
    setText(php, "DocumentRoot", "/srv/www");
    HKEY index = registry.app("index.php");
    setText(index, "AppPath", childPath());
    setText(index, "BindPath", "index-pool");
    HKEY noext = registry.app("noext");
    setText(noext, "AppPath", childPath());
    setText(noext, "BindPath", "noext-pool");
    HKEY report = registry.app("report.exe");
    setText(report, "AppPath", childPath());
    startApplicationManager();
    registry.endRedirection();
  }
  void TearDown() override {
    stopApplicationManager();
    removeTree(docs);
  }
  PrivateRegistry registry;
  std::string docs;
};

TEST_F(Routing, ConfiguredMappings) {
  struct Case { int line; std::string path; const char* want; } cases[] = {
      {__LINE__, docs + "\\x.fcgi", "fcgi-pool"},
      {__LINE__, docs + "\\X.FCGI\\more\\info", "fcgi-pool"},
      {__LINE__, docs + "/x.fcgi/more", "fcgi-pool"},
      {__LINE__, docs + "\\noext", "noext-pool"},
      {__LINE__, docs + "\\NOEXT", "noext-pool"},
      {__LINE__, "noext", "noext-pool"},
      {__LINE__, docs + "\\page.html", "(none)"},
      {__LINE__, docs + "\\missing.php", "(none)"},
      {__LINE__, docs + "\\folder.php", "(none)"},
      {__LINE__, docs + "\\missing.php\\info", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(routed(c.path), c.want) << "line " << c.line;
  EXPECT_EQ(instanceCount(), 0u);  // neither the missing script nor the folder made an instance
  // .php comes before index.php in the table: the template wins and makes an instance.
  std::string index = routed(docs + "\\index.php");
  EXPECT_EQ(index.size(), 32u);
  EXPECT_NE(index, "index-pool");
  EXPECT_EQ(instanceCount(), 1u);
}

// Why a path reaches no application: a script a template maps that is not there (the client's
// 404), or no mapping at all.
TEST_F(Routing, WhyAPathReachesNoApplication) {
  struct Case { int line; std::string path; RouteMiss why; } cases[] = {
      {__LINE__, docs + "\\x.fcgi", RouteMiss::None},
      {__LINE__, docs + "\\page.html", RouteMiss::NoApplication},
      {__LINE__, docs + "\\missing.php", RouteMiss::NoScript},
      {__LINE__, docs + "\\missing.php\\info", RouteMiss::NoScript},
      {__LINE__, docs + "\\folder.php", RouteMiss::NoScript},
      {__LINE__, docs + "\\missing.exe", RouteMiss::NoApplication},
      {__LINE__, docs + "\\" + std::string(300, 'l') + ".php", RouteMiss::NoScript},
  };
  for (const auto& c : cases) {
    std::string text = c.path;
    RouteMiss why = RouteMiss::Other;
    const char* bindPath = routedBindPath(text.data(), &why);
    EXPECT_EQ(static_cast<int>(why), static_cast<int>(c.why)) << "line " << c.line;
    EXPECT_EQ(bindPath != nullptr, c.why == RouteMiss::None) << "line " << c.line;
  }
}

TEST_F(Routing, PerScriptInstanceFromAnExtensionTemplate) {
  // Named after the system's own spelling of the file, whatever spelling the request used.
  const std::string script = "C:/fcgi-appmgr/docs/app.php";
  const char* kName = "d65aab51c7f6a5306d2fd2f801aa487a";  // md5("C:\\fcgi-appmgr\\docs\\app.php")
  EXPECT_EQ(routed(script), kName);
  Application* instance = applicationWithBindPath(kName);
  ASSERT_NE(instance, nullptr);
  EXPECT_STREQ(instance->name, "");
  EXPECT_EQ(std::string(instance->args), "C:\\fcgi-appmgr\\docs\\app.php");
  EXPECT_TRUE(instance->argsIsScriptPath);
  EXPECT_EQ(std::string(instance->appPath), childPath());
  EXPECT_EQ(instance->startServers, 0u);
  EXPECT_EQ(instance->incrementServers, 3u);
  EXPECT_EQ(instance->maxServers, 7u);
  EXPECT_EQ(instance->timeout, 42u);
  EXPECT_EQ(instance->filter, 0u);
  // The template's DocumentRoot: the instance's processes see the documents as it does.
  EXPECT_STREQ(instance->documentRoot, "/srv/www");
  EXPECT_STREQ(poolDocumentRoot(kName), "/srv/www");
  EXPECT_EQ(poolDocumentRoot("fcgi-pool"), nullptr);
  std::string block;
  for (const char* p = instance->environment.block(); *p; p += strlen(p) + 1) block += std::string(p) + "\n";
  EXPECT_NE(block.find("_FCGI_NTAUTH_IMPERSONATE_=1\n"), std::string::npos);
  EXPECT_EQ(block.find("APPMGR_TEMPLATE"), std::string::npos);
  EXPECT_EQ(block.find("FCGI_SERVER_VERSION"), std::string::npos);

  // Found again, with path info, and with the cut backslash put back.
  EXPECT_EQ(routed(script), kName);
  EXPECT_EQ(routed(script + "/extra/info"), kName);
  const std::string backslashed = "C:\\fcgi-appmgr\\docs\\app.php";
  EXPECT_EQ(routed(backslashed + "\\extra"), kName);
  EXPECT_EQ(routed(backslashed), kName);
  EXPECT_EQ(instanceCount(), 1u);
}

// Names that differ in letter case, in "." parts or in repeated separators name one file here,
// and so one instance.
TEST_F(Routing, EverySpellingOfAScriptFindsOneInstance) {
  const std::string first = routed(docs + "\\app.php");
  EXPECT_EQ(first.size(), 32u);
  for (const std::string& spelling :
       {docs + "\\App.PHP", docs + "\\.\\app.php", docs + "\\\\app.php", docs + "/app.php", docs + "/./APP.php/x",
        docs + "\\..\\" + docs.substr(docs.find_last_of('\\') + 1) + "\\app.php"})
    EXPECT_EQ(routed(spelling), first) << spelling;
  EXPECT_EQ(instanceCount(), 1u);
  EXPECT_NE(routed(docs + "\\other.php"), first);
  EXPECT_EQ(instanceCount(), 2u);
}

// A spelling that has reached an instance reaches it again without a look at the file: here
// the file is gone, and only spellings seen before still find its instance.
TEST_F(Routing, AKnownSpellingReachesItsInstanceWithoutTheFile) {
  touch(docs + "\\gone.php");
  const std::string instance = routed(docs + "\\gone.php");
  EXPECT_EQ(routed(docs + "\\GONE.php"), instance);
  ASSERT_TRUE(DeleteFileA((docs + "\\gone.php").c_str()));
  EXPECT_EQ(routed(docs + "\\GONE.php"), instance);
  EXPECT_EQ(routed(docs + "\\GONE.php\\info"), instance);
  EXPECT_EQ(routed(docs + "\\gone.PHP"), "(none)");
  EXPECT_EQ(instanceCount(), 1u);
}

TEST_F(Routing, FileNameTemplateGivesNoArguments) {
  std::string bindPath = routed(docs + "\\report.exe");
  Application* instance = applicationWithBindPath(bindPath.c_str());
  ASSERT_NE(instance, nullptr);
  EXPECT_STREQ(instance->args, "");
  EXPECT_FALSE(instance->argsIsScriptPath);
  EXPECT_EQ(routed(docs + "\\report.exe"), bindPath);
}

TEST_F(Routing, ConcurrentFirstRequestsMakeOneInstance) {
  const std::string script = docs + "\\other.php";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&script, &r] {
      std::string text = script;
      const char* bindPath = routedBindPath(text.data());
      r = bindPath ? bindPath : "";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0].size(), 32u);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(instanceCount(), 1u);
}

}  // namespace
