// The memory of an application of the FCGX_ library over many requests, for every way the API
// lets it use its request objects (memory_app.exe's modes), all at once.
//
//   app_memory_bench.exe [--requests N] [--app PATH] [--modes reuse,stack,...]
//
// Each mode's application is started the way the module's pool starts it, on a TCP endpoint, and
// gets N requests (default 100,000) one after the other, each on a connection of its own, each
// with a body of its own that must come back. The application's private bytes are read after
// 1%, 10%, 50% and 100% of the requests. --app runs another build's memory_app.exe (with the
// fastcgi.dll beside it), for a figure before and after a change.
#include "tests/fcgx/test_peer.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Run {
  std::string mode;
  peer::PoolChild child;
  long answered = 0;
  long failed = 0;
  double mib[4] = {0, 0, 0, 0};
  bool alive = true;
};

double privateMiB(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return -1;
  return static_cast<double>(counters.PagefileUsage) / 1048576.0;
}

void drive(Run& run, long requests) {
  const long marks[4] = {requests / 100, requests / 10, requests / 2, requests};
  int mark = 0;
  for (long i = 1; i <= requests && run.alive; ++i) {
    const std::string body = run.mode + " " + std::to_string(i);
    peer::Response r = peer::exchange(run.child.bindPath, peer::requestBytes(1, {{"QUERY_STRING", "m"}}, body));
    if (r.ended && peer::bodyOf(r) == body) {
      ++run.answered;
    } else {
      ++run.failed;
      run.alive = !run.child.endedWithin(0);
    }
    while (mark < 4 && i == marks[mark]) run.mib[mark++] = privateMiB(run.child.process.get().hProcess);
  }
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) items.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 100000;
  std::string app = "memory_app.exe";
  std::string modes = "reuse,stack,heap,free,global,detach";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--app") == 0) app = argv[i + 1];
    if (std::strcmp(argv[i], "--modes") == 0) modes = argv[i + 1];
  }
  if (requests < 100) requests = 100;
  if (OS_LibInit(nullptr) != 0) return 1;
  std::vector<std::string> names = split(modes);
  std::vector<Run> runs(names.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].mode = names[i];
    peer::ChildOptions options;
    options.program = app.c_str();
    options.tcp = true;
    options.extraEnv.push_back("MEMORY_APP=" + names[i]);
    if (!peer::startPoolChild(&runs[i].child, options)) {
      std::printf("could not start %s\n", app.c_str());
      return 1;
    }
  }
  std::printf("== app_memory_bench: %s, %ld requests per mode, all modes at once\n", app.c_str(), requests);
  std::vector<std::thread> threads;
  for (Run& run : runs) threads.emplace_back(drive, std::ref(run), requests);
  for (std::thread& t : threads) t.join();
  std::printf("%-8s %10s %8s %12s %12s %12s %12s %12s\n", "mode", "answered", "failed", "private@1%", "@10%", "@50%",
              "@100%", "10%->100%");
  int status = 0;
  for (Run& run : runs) {
    std::printf("%-8s %10ld %8ld %10.1f M %10.1f M %10.1f M %10.1f M %+10.1f M%s\n", run.mode.c_str(), run.answered,
                run.failed, run.mib[0], run.mib[1], run.mib[2], run.mib[3], run.mib[3] - run.mib[1],
                run.alive ? "" : "  (the application ended)");
    if (run.failed > 0) status = 1;
  }
  return status;
}
