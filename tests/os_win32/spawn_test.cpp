// Child processes on their listening endpoint (pipe and socket), and the impersonation switch.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_win32/process_environment.h"
#include "tests/os_win32/transport_test_support.h"

using namespace transport_test;
using transport::layer;

namespace {

// Starts a real child program on a listening endpoint and checks what it reports about its handles
// and environment, then covers the impersonation switch. The parent creates the endpoint, spawns
// the child with a prepared environment block, closes its own copy and connects as a client; the
// child answers with one line. Handles reach the child by inheritance, and variables tell it their
// numbers. The switch tests read both the layer's flag and the environment entry, which can
// differ.
std::string ChildCommandLine() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  dir.resize(dir.find_last_of('\\') + 1);
  return "\"" + dir + "transport_child.exe\"";
}

// This process's environment without the handshake variables, plus the given entries.
std::vector<char> EnvironmentBlockWith(const std::vector<std::string>& extra) {
  std::vector<char> block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; *entry; entry += std::strlen(entry) + 1) {
    // Leaves out this process's own handshake entries; they could name handles the child does not
    // have, or clash with the ones a test adds.
    if (std::strncmp(entry, "_FCGI_", 6) == 0) continue;
    block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
  }
  FreeEnvironmentStringsA(strings);
  // The size plus one copies each string's terminator too. The extra zero after the loop makes the
  // empty string that ends a block.
  for (const auto& entry : extra) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  block.push_back('\0');
  return block;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (OS_Read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Starts the test child on a new listening endpoint for bindPath and returns its report line.
class SpawnedChild : public TransportTest {
 protected:
  std::string startAndAsk(const std::string& bindPath, const std::vector<std::string>& extra) {
    int listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
    EXPECT_GT(listenFd, 0);
    if (listenFd <= 0) return "";
    std::string commandLine = ChildCommandLine();
    std::vector<char> environment = EnvironmentBlockWith(extra);
    EXPECT_EQ(OS_SpawnChild(&commandLine[0], listenFd, child.put(), environment.data()), 0);
    // Closed before the connect, so that the endpoint now exists only through the child's
    // inherited copy and a successful connect proves the child holds it.
    EXPECT_EQ(OS_Close(listenFd), 0) << "the child keeps its own copy";
    std::string connectPath = bindPath;
    int fd = OS_FcgiConnect(&connectPath[0]);
    EXPECT_GT(fd, 0);
    if (fd <= 0) return "";
    std::string line = ReadLine(fd);
    OS_Close(fd);
    return line;
  }
  void expectCleanExit() {
    ASSERT_EQ(WaitForSingleObject(child.get().hProcess, 30000), WAIT_OBJECT_0);
    // A value the child is not expected to return, so a query that failed to fill it in does not
    // pass as a clean exit.
    DWORD code = 99;
    GetExitCodeProcess(child.get().hProcess, &code);
    EXPECT_EQ(code, 0u);
  }
  win::UniqueProcessInfo child;
};

TEST_F(SpawnedChild, OnAPipeFindsItsEndpointAndItsEnvironment) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  win::UniqueHandle mutex(CreateMutexA(&inheritable, FALSE, nullptr));
  win::UniqueHandle shutdown(CreateEventA(&inheritable, TRUE, FALSE, nullptr));
  // An inherited handle has the same value in the child as here, so the number can be put into the
  // block before the child exists. The mutex must stay open until the spawn for that to hold.
  std::string mutexNumber = std::to_string(reinterpret_cast<intptr_t>(mutex.get()));
  std::string line = startAndAsk(UniqueBindPath("spawn"),
                                 {"FCGI_TEST_VAR=from the block", "_FCGI_NTAUTH_IMPERSONATE_=1",
                                  "_FCGI_MUTEX_=" + mutexNumber,
                                  "_FCGI_SHUTDOWN_EVENT_=" + std::to_string(reinterpret_cast<intptr_t>(shutdown.get()))});
  // The mutex number has to come back unchanged and the child must be able to use it, which shows
  // the handle itself was inherited and not just its number.
  EXPECT_EQ(line, "init=0 listenType=5 stdout=invalid stderr=invalid hidden=1 stdinIsListen=1 var=from the block "
                  "impersonate=1 acceptLock=" + mutexNumber + " mutexUsable=1");
  expectCleanExit();
}

TEST_F(SpawnedChild, OnASocketTakesListenType3) {
  std::string line = startAndAsk(TcpBindPath("localhost", FreeTcpPort()), {"FCGI_TEST_VAR=tcp"});
  EXPECT_EQ(line, "init=0 listenType=3 stdout=invalid stderr=invalid hidden=1 stdinIsListen=1 var=tcp "
                  "impersonate=0 acceptLock=0 mutexUsable=0");
  expectCleanExit();
}

TEST_F(TransportTest, SpawnOfAMissingProgramFails) {
  std::string bindPath = UniqueBindPath("nochild");
  int listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(listenFd, 0);
  char commandLine[] = "Z:\\no\\such\\program.exe arg";
  win::UniqueProcessInfo child;
  // The endpoint is valid, so the missing program alone makes this fail. The process info must
  // stay empty, or its owner would close handles that were never opened.
  EXPECT_EQ(OS_SpawnChild(commandLine, listenFd, child.put(), nullptr), -1);
  EXPECT_EQ(child.get().hProcess, nullptr);
  OS_Close(listenFd);
}

std::string ImpersonateEntry() {
  std::string value;
  return transport::ReadProcessVariable("_FCGI_NTAUTH_IMPERSONATE_", &value) ? value : "(absent)";
}

// A null value removes the variable, which is how the cases get a system without OS.
void SetOs(const char* value) { SetEnvironmentVariableA("OS", value); }

TEST(SetImpersonate, Cases) {
  // In order: the flag, once set, stays set.
  struct Case { int line; const char* os; int wanted; int result; bool flagAfter; } cases[] = {
      {__LINE__, nullptr, 1, 0, false},
      {__LINE__, "Windows_95", 1, 0, false},
      {__LINE__, "Windows_NTX", 1, 0, false},
      {__LINE__, "Windows_NT", 0, 0, false},
      {__LINE__, "windows_nt", 1, 1, true},
      {__LINE__, "WINDOWS_NT", 1, 1, true},
      {__LINE__, "Windows_NT", 1, 1, true},
      {__LINE__, "Windows_NT", 0, 0, true},
      {__LINE__, nullptr, 1, 0, true},
  };
  // The entry follows each call's result while the flag only ever goes on. In the last case OS is
  // gone, so a request for 1 gives result 0 and entry "0", yet the flag is still true from the
  // "windows_nt" case. That name matches in any letter case, but only as a whole: "Windows_NTX" is
  // refused.
  for (const auto& c : cases) {
    SetOs(c.os);
    EXPECT_EQ(OS_SetImpersonate(c.wanted), c.result) << "line " << c.line;
    EXPECT_EQ(ImpersonateEntry(), c.result ? "1" : "0") << "line " << c.line;
    EXPECT_EQ(layer.impersonationEnabled, c.flagAfter) << "line " << c.line;
  }
}

TEST(SetImpersonate, OffAfterAnInheritedOnLeavesTheFlagSet) {
  _putenv("_FCGI_NTAUTH_IMPERSONATE_=1");
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  ASSERT_TRUE(layer.impersonationEnabled);
  // Switching off changes what children will inherit, the entry, but not this process, whose flag
  // was set at init from the inherited "1".
  EXPECT_EQ(OS_SetImpersonate(0), 0);
  EXPECT_EQ(ImpersonateEntry(), "0");
  EXPECT_STREQ(std::getenv("_FCGI_NTAUTH_IMPERSONATE_"), "0") << "the C runtime's copy agrees";
  EXPECT_TRUE(layer.impersonationEnabled);
}

}  // namespace
