// The request path and the registry load with allocation failing at each of their allocations in
// turn, with real child processes and a private registry: every call returns, route gives no bind
// path or one that serves, and the pools are left clean (locks free, counts matching the live
// processes, no child process that no pool tracks); a later call without failures works.
//
// This program replaces the global operator new (all forms). While armed, the allocations of the
// armed thread are counted, and the Nth fails: that one only, or it and every one after it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/dispatcher.h"
#include "appmgr/manager_lifecycle.h"
#include "os_win32/os_fcgi.h"
#include "tests/appmgr/test_support.h"
#include "tests/exchange/host_call.h"
#include "tests/faults/process_watch.h"
#include "tests/support/wait_until.h"

extern "C" int FCGIServiceHandler(pblock*, Session*, Request*);
extern "C" int FCGIStatusHandler(pblock*, Session*, Request*);

namespace {

enum class Failing { OnlyTheNth, FromTheNthOn };

std::atomic<DWORD> armedThread{0};
std::atomic<long> allocationsLeft{0};  // on the armed thread, before the one that fails
std::atomic<bool> failureHit{false};
Failing failing = Failing::OnlyTheNth;

bool failsNow() {
  if (armedThread.load(std::memory_order_acquire) != GetCurrentThreadId()) return false;
  long left = allocationsLeft.fetch_sub(1) - 1;
  if (left > 0 || (left < 0 && failing == Failing::OnlyTheNth)) return false;
  failureHit = true;
  return true;
}

void* allocateOrNull(size_t size) noexcept {
  if (failsNow()) return nullptr;
  return std::malloc(size ? size : 1);
}

void* allocateOrThrow(size_t size) {
  void* bytes = allocateOrNull(size);
  if (!bytes) throw std::bad_alloc();
  return bytes;
}

// Arms the failure of the `nth` allocation of this thread from now.
void armFailure(long nth, Failing how) {
  failing = how;
  failureHit = false;
  allocationsLeft = nth;
  armedThread.store(GetCurrentThreadId(), std::memory_order_release);
}

// Disarms; whether the armed allocation was reached.
bool disarmFailure() {
  armedThread.store(0, std::memory_order_release);
  return failureHit.load();
}

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* bytes) noexcept { std::free(bytes); }
void operator delete[](void* bytes) noexcept { std::free(bytes); }
void operator delete(void* bytes, size_t) noexcept { std::free(bytes); }
void operator delete[](void* bytes, size_t) noexcept { std::free(bytes); }
void operator delete(void* bytes, const std::nothrow_t&) noexcept { std::free(bytes); }
void operator delete[](void* bytes, const std::nothrow_t&) noexcept { std::free(bytes); }

using namespace appmgr_test;

namespace {

constexpr long kMostAllocationPoints = 200;
const Failing kModes[] = {Failing::OnlyTheNth, Failing::FromTheNthOn};

const char* modeName(Failing how) { return how == Failing::OnlyTheNth ? "only the Nth" : "the Nth on"; }

// Runs `call` with the `nth` allocation failing; an exception leaving it ends the program.
template <typename Call>
bool withFailure(long nth, Failing how, Call call) {
  armFailure(nth, how);
  [&]() noexcept { call(); }();
  return disarmFailure();
}

// Whether another thread can take the lock: a lock left held by this thread would still be taken
// by this thread, since a mutex is its owner's again. The monitor's pass holds each pool's lock for
// a moment every 10 s, so a lock found taken is tried again for a while before it counts as held.
bool isFree(os::Mutex& lock) {
  return fcgitest::pollUntil(
      [&] {
        bool taken = false;
        std::thread other([&] {
          taken = os::withMutexWithin(lock, os::kNoWait, [](const os::MutexLock&) {});
        });
        other.join();
        return taken;
      },
      10000);
}

// Every pool of `manager` is clean: its locks are free, its list is whole in both directions and
// holds only running processes, its count is the list's; and every child process of this test is
// one that a pool tracks.
void expectCleanPools(ApplicationManager& manager) {
  EXPECT_TRUE(isFree(manager.applicationsLock));
  std::set<DWORD> tracked;
  for (Application* a = manager.first.load(); a; a = nextApplication(a)) {
    SCOPED_TRACE(std::string("application \"") + a->name + "\" " + a->bindPath);
    EXPECT_TRUE(isFree(a->poolLock));
    EXPECT_TRUE(isFree(a->serversLock));
    EXPECT_EQ(a->serverCount, a->servers.size());
    size_t forward = 0, backward = 0;
    for (const ServerProcess& server : a->servers) {
      ++forward;
      if (!server.process.isRunning()) {
        DWORD code = 0;
        waitForProcessEnd(server.process.id(), 0, &code);
        ADD_FAILURE() << "process " << server.process.id() << " of the pool has ended with " << code;
      }
      tracked.insert(server.process.id());
    }
    for (const ServerProcess* server = a->servers.last(); server; server = server->previous) ++backward;
    EXPECT_EQ(forward, a->servers.size());
    EXPECT_EQ(backward, a->servers.size());
  }
  std::vector<DWORD> children = fcgitest::childProcesses(GetCurrentProcessId());
  std::set<DWORD> running(children.begin(), children.end());
  EXPECT_EQ(running, tracked) << "child processes of the test and processes the pools track differ";
}

// One exchange with the pool behind `bindPath`, as a request has it: a connection from the pool's
// dispatcher (to one of its processes' own endpoints, the pool topped up or grown when it has none
// free), a request, its answer, and the connection given back. pool_child answers whatever it
// reads with an end-request record, and closes.
bool serves(const char* bindPath) {
  PoolLease lease;
  uint32_t error = 0;
  if (obtainConnection(dispatcherOf(poolOf(bindPath)), bindPath, nullptr, lease, error) != Obtained::Connection) return false;
  char request[8] = {1, 1, 0, 1, 0, 0, 0, 0};
  bool answered = OS_Write(lease.fd, request, sizeof request) == static_cast<int>(sizeof request);
  unsigned char answer[16] = {};
  int got = 0;
  for (int reads = 0; answered && got < 16 && reads < 100; ++reads) {
    int n = OS_Read(lease.fd, reinterpret_cast<char*>(answer) + got, 16 - got);
    if (n <= 0) break;
    got += n;
  }
  returnConnection(lease, Return::Close);
  return got == 16 && answer[1] == 3;  // FCGI_END_REQUEST
}

void touch(const std::string& path) {
  win::UniqueFile file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Ends every process of a pool and waits until its end watches have counted them, so that the
// next top-up has something to reap and start.
void endProcessesOf(Application& application) {
  std::vector<DWORD> ids;
  for (const ServerProcess& server : application.servers) ids.push_back(server.process.id());
  const uint32_t target = application.endings.load() + static_cast<uint32_t>(ids.size());
  for (DWORD id : ids) terminateProcess(id);
  ASSERT_TRUE(fcgitest::waitUntil([&] { return application.endings.load() >= target; }, fcgitest::kGenerousWaitMs,
                                  "the end watches to count the ended processes"));
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = makeTempFolder("docs");
    // The test ends the pools' processes again and again right after their start: no crash-loop
    // wait may hold the next start back.
    setDword(registry.root(), "RapidFailures", 0);
    HKEY php = registry.app(".php");
    setText(php, "AppPath", childPath());
    setDword(php, "StartServers", 2);
    HKEY pool = registry.app("pool");
    setText(pool, "AppPath", childPath());
    setText(pool, "BindPath", bindPath);
    setDword(pool, "StartServers", 2);
    setDword(pool, "IncrementServers", 2);
    setDword(pool, "MaxServers", 64);
  }
  void TearDown() override {
    stopApplicationManager();
    removeTree(docs);
  }

  void start() {
    startApplicationManager();
    registry.endRedirection();
    ASSERT_NE(currentManager(), nullptr);
    // The monitor's first pass runs right after the load; while it holds a pool's lock a top-up or
    // grow returns at once. Let it go by.
    ASSERT_TRUE(fcgitest::waitUntil([] { return currentManager()->completedPasses.load() != 0; },
                                    fcgitest::kGenerousWaitMs, "the monitor's first pass"));
  }

  Application& pool() { return *findByBindPath(*currentManager(), bindPath.c_str()); }

  // Runs `step(nth, how)` for N = 1, 2, ... in each mode, until a step no longer reaches its Nth
  // allocation (`step` tells whether it did); the operation must allocate more than `fewest` times.
  // The monitor's pass is held off during each step (the test holds passLock, as the monitor does
  // around its pass): a pass that held a pool's lock would make a top-up or grow return at once,
  // untried, and the checks of the locks wait for it, the more often the slower a loaded machine
  // makes each step.
  template <typename Step>
  void atEachAllocation(long fewest, const char* operation, Step step) {
    for (Failing how : kModes) {
      long nth = 1;
      for (bool hit = true; hit; ++nth) {
        SCOPED_TRACE(std::string(operation) + ", " + modeName(how) + ", N = " + std::to_string(nth));
        ASSERT_LT(nth, kMostAllocationPoints);
        std::optional<os::MutexLock> noMonitorPass;
        if (currentManager()) noMonitorPass.emplace(currentManager()->passLock);
        hit = step(nth, how);
        if (HasFatalFailure()) return;
      }
      EXPECT_GT(nth, fewest) << operation << " did not allocate";
    }
  }

  // A pool operation that starts processes: from no live process (`fromStart` first tops the pool
  // up to its two), it leaves `whole` processes when nothing failed; the pool then serves.
  void startingProcesses(const char* operation, void (*call)(const char*), bool fromStart, uint32_t whole) {
    start();
    atEachAllocation(2, operation, [&](long nth, Failing how) {
      endProcessesOf(pool());
      if (HasFatalFailure()) return false;
      if (fromStart) topUpPool(bindPath.c_str());
      bool hit = withFailure(nth, how, [&] { call(bindPath.c_str()); });
      if (!hit) {
        EXPECT_EQ(pool().serverCount, whole);
      }
      expectCleanPools(*currentManager());
      EXPECT_TRUE(serves(bindPath.c_str()));
      expectCleanPools(*currentManager());
      return hit;
    });
  }

  PrivateRegistry registry;
  PidFolder pids;
  std::string docs;
  std::string bindPath = uniqueName("appmgr-alloc");
};

TEST_F(AllocationFailure, RouteMakingAnInstance) {
  start();
  int script = 0;
  atEachAllocation(3, "route", [&](long nth, Failing how) {
    const std::string path = docs + "\\script" + std::to_string(++script) + ".php";
    touch(path);
    std::string text = path;
    const char* bindPath = nullptr;
    bool hit = withFailure(nth, how, [&] { bindPath = routedBindPath(text.data()); });
    EXPECT_EQ(text, path);
    if (!hit) {
      EXPECT_NE(bindPath, nullptr);
    }
    expectCleanPools(*currentManager());
    // The request after it finds the instance made, or makes it now, and is served.
    text = path;
    const char* later = routedBindPath(text.data());
    EXPECT_TRUE(later && (!bindPath || later == bindPath)) << (later ? later : "(none)");
    EXPECT_TRUE(later && serves(later));
    expectCleanPools(*currentManager());
    return hit;
  });
}

// One Service call for `path`, as the host makes it; the result and what the client received.
struct ServiceOutcome {
  int result = REQ_PROCEED;
  std::string received;
};

template <typename Arm>
ServiceOutcome serveThroughTheEntry(const std::string& path, Arm armed) {
  testing_host::HostCall call;
  call.reqpb("method", "GET");
  call.reqpb("uri", "/script.php");
  call.reqpb("protocol", "HTTP/1.1");
  call.var("path", path.c_str());
  call.startReadingClient();
  ServiceOutcome outcome;
  armed([&] { outcome.result = FCGIServiceHandler(nullptr, call.session, call.request); });
  outcome.received = call.finish(outcome.result);
  return outcome;
}

// The whole request path through the module's entry: route making a per-script instance and its
// first processes, the variables, the exchange. A failed allocation ends the request with REQ_EXIT
// (the host answers 502), unless the step that met it could go on without (a larger read buffer,
// say): then the request is served whole (pool_child answers with an empty text page). Either way
// the pools are clean and the next request is served.
TEST_F(AllocationFailure, ServiceEntryEndsWithExitOrServes) {
  start();
  int script = 0;
  atEachAllocation(3, "the service entry", [&](long nth, Failing how) {
    const std::string path = docs + "\\entry" + std::to_string(++script) + ".php";
    touch(path);
    bool hit = false;
    ServiceOutcome outcome =
        serveThroughTheEntry(path, [&](auto call) { hit = withFailure(nth, how, call); });
    if (!hit || outcome.result == REQ_PROCEED) {
      EXPECT_EQ(outcome.result, REQ_PROCEED) << outcome.received;
      EXPECT_EQ(outcome.received.substr(0, 17), "HTTP/1.1 200 OK\r\n") << outcome.received;
    } else {
      EXPECT_EQ(outcome.result, REQ_EXIT);
      EXPECT_EQ(outcome.received.substr(0, 12), "HTTP/1.1 502") << outcome.received;
    }
    expectCleanPools(*currentManager());
    // An instance whose first processes could not start is refilled by the top-up of the next
    // request, after that request's own connection attempt: the one after it is served.
    ServiceOutcome later = serveThroughTheEntry(path, [](auto call) { call(); });
    if (later.result != REQ_PROCEED) later = serveThroughTheEntry(path, [](auto call) { call(); });
    EXPECT_EQ(later.result, REQ_PROCEED) << later.received;
    expectCleanPools(*currentManager());
    return hit;
  });
}

// The status page with each of its allocations failing in turn: it ends with REQ_EXIT (the host
// answers 502) or sends the whole page, and no lock of the table or of a pool stays held.
TEST_F(AllocationFailure, StatusPageEndsWithExitOrIsWhole) {
  start();
  atEachAllocation(3, "the status page", [&](long nth, Failing how) {
    testing_host::HostCall call;
    call.reqpb("method", "GET");
    call.reqpb("uri", "/fcgi-status");
    call.reqpb("protocol", "HTTP/1.1");
    call.reqpb("query", "json");
    call.startReadingClient();
    int result = REQ_PROCEED;
    bool hit = withFailure(nth, how, [&] { result = FCGIStatusHandler(nullptr, call.session, call.request); });
    const std::string received = call.finish(result);
    if (result == REQ_PROCEED) {
      EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 200") << received;
      EXPECT_NE(received.find("\"bind_path\":\"" + bindPath + "\""), std::string::npos) << received;
      EXPECT_EQ(received.substr(received.size() - 3), "]}\n") << received;
    } else {
      EXPECT_TRUE(hit);
      EXPECT_EQ(result, REQ_EXIT);
      EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 502") << received;
    }
    expectCleanPools(*currentManager());
    return hit;
  });
}

TEST_F(AllocationFailure, TopUpStartingProcesses) { startingProcesses("the top-up", topUpPool, false, 2); }

TEST_F(AllocationFailure, GrowStartingProcesses) { startingProcesses("the grow", growPool, true, 4); }

// The load of the module (it runs inside the loader's call of the module entry) over a manager of
// the test's own, so that the transport is started once for all loads.
TEST_F(AllocationFailure, RegistryLoad) {
  HKEY pool = registry.app("pool");
  setValue(pool, "Environment", REG_BINARY, "APPMGR_A=1\rAPPMGR_B=2\r");
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  atEachAllocation(4, "the load", [&](long nth, Failing how) {
    ApplicationManager manager;
    bool hit = withFailure(nth, how, [&] {
      readModuleSettings();
      loadApplications(manager);
    });
    expectCleanPools(manager);
    size_t loaded = 0;
    for (Application* a = manager.first.load(); a; a = nextApplication(a)) {
      ++loaded;
      EXPECT_TRUE(a->isComplete()) << a->name;
      // An application is loaded whole or not at all.
      std::string block;
      for (const char* p = a->environment.block(); *p; p += std::strlen(p) + 1) block += std::string(p) + "\n";
      EXPECT_NE(block.find("FCGI_SERVER_VERSION=2.2.2 0.5.2 beta\n"), std::string::npos) << a->name;
      if (std::string(a->name) == "pool") {
        EXPECT_NE(block.find("APPMGR_B=2\n"), std::string::npos);
      }
    }
    if (!hit) {
      EXPECT_EQ(loaded, 2u);
    }
    stopAll(manager);
    freeApplications(manager);
    EXPECT_EQ(fcgitest::waitForChildCount(GetCurrentProcessId(), 0), 0u);
    return hit;
  });
  OS_LibShutdown();
}

}  // namespace
