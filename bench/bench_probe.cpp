// bench_probe.exe: what http_bench.sh asks of the processes of its Wine prefix.
//
//   bench_probe count NAME     the number of running processes whose image is NAME (the pool's size)
//   bench_probe memory NAME    "PEAK_PRIVATE_MIB PEAK_WORKING_SET_MIB" of the one process named NAME
//
// Only the prefix's own processes are visible here, so the counts are not disturbed by programs
// of the same name elsewhere on the machine.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "os_win32/unique_handles.h"

namespace {

std::vector<DWORD> processesNamed(const char* name) {
  std::vector<DWORD> found;
  win::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (_stricmp(entry.szExeFile, name) == 0) found.push_back(entry.th32ProcessID);
  return found;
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
  std::vector<DWORD> pids = processesNamed(argv[2]);
  if (std::strcmp(argv[1], "count") == 0) {
    std::printf("%u\n", static_cast<unsigned>(pids.size()));
    return 0;
  }
  if (std::strcmp(argv[1], "memory") == 0 && pids.size() == 1) return printPeakMemory(pids[0]);
  std::fprintf(stderr, "bench_probe: %u processes named %s\n", static_cast<unsigned>(pids.size()), argv[2]);
  return 1;
}
