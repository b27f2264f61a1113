// bench_probe.exe: what http_bench.sh asks of the processes of its Wine prefix.
//
//   bench_probe count NAME     the number of running processes whose image is NAME and whose parent
//                              is a running nshttpd.exe (the pool's size)
//   bench_probe list NAME      pid, parent, threads and state of each process named NAME
//   bench_probe memory NAME    "PEAK_PRIVATE_MIB PEAK_WORKING_SET_MIB" of the one process named NAME
//
// Only the prefix's own processes are visible here, so the counts are not disturbed by programs
// of the same name elsewhere on the machine.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os_win32/unique_handles.h"

namespace {

// A process that has ended stays listed while handles to it are open.
bool isRunning(DWORD pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  return process && GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

std::vector<DWORD> processesNamed(const char* name, bool ofServer = false) {
  std::vector<DWORD> servers;
  if (ofServer) servers = processesNamed("nshttpd.exe");
  std::vector<DWORD> found;
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (_stricmp(entry.szExeFile, name) == 0 && isRunning(entry.th32ProcessID) &&
        (!ofServer || std::find(servers.begin(), servers.end(), entry.th32ParentProcessID) != servers.end()))
      found.push_back(entry.th32ProcessID);
  return found;
}

int listProcesses(const char* name) {
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (_stricmp(entry.szExeFile, name) == 0)
      std::printf("pid %lu parent %lu threads %lu %s\n", entry.th32ProcessID, entry.th32ParentProcessID, entry.cntThreads,
                  isRunning(entry.th32ProcessID) ? "running" : "ended");
  return 0;
}

int printPeakMemory(DWORD pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!process || !GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) return 1;
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("%.1f %.1f\n", counters.PeakPagefileUsage / kMiB, counters.PeakWorkingSetSize / kMiB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_probe count|memory NAME\n");
    return 2;
  }
  if (std::strcmp(argv[1], "list") == 0) return listProcesses(argv[2]);
  if (std::strcmp(argv[1], "count") == 0) {
    std::vector<DWORD> pids = processesNamed(argv[2], true);
    std::printf("%u\n", static_cast<unsigned>(pids.size()));
    return 0;
  }
  std::vector<DWORD> pids = processesNamed(argv[2]);
  if (std::strcmp(argv[1], "memory") == 0 && pids.size() == 1) return printPeakMemory(pids[0]);
  std::fprintf(stderr, "bench_probe: %u processes named %s\n", static_cast<unsigned>(pids.size()), argv[2]);
  return 1;
}
