// What a server process holds, seen from outside: its child processes, its handle count, its
// memory. Shared by the fault tests and the load benchmark.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "os_win32/unique_handles.h"
#include "tests/support/poll_until.h"

namespace fcgitest {

// When `processId` started, or 0 when it cannot be asked (it has ended).
inline ULONGLONG processStartTime(DWORD processId) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  FILETIME created, exited, kernel, user;
  if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The ids of the running processes whose parent is `parentId`. Process ids are reused: a process
// left behind by an earlier owner of the same id names it as parent too, so only processes that
// started after the parent count.
inline std::vector<DWORD> childProcesses(DWORD parentId) {
  std::vector<DWORD> children;
  const ULONGLONG parentStart = processStartTime(parentId);
  win::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parentId || entry.th32ProcessID == parentId) continue;
    const ULONGLONG start = processStartTime(entry.th32ProcessID);
    if (parentStart && start && start < parentStart) continue;
    children.push_back(entry.th32ProcessID);
  }
  return children;
}

// Waits up to `timeoutMs` for the children of `parentId` to number `count`; returns the last count.
inline size_t waitForChildCount(DWORD parentId, size_t count, int timeoutMs = kGenerousWaitMs) {
  size_t now = 0;
  pollUntil([&] { return (now = childProcesses(parentId).size()) == count; }, timeoutMs);
  return now;
}

// The entries of the system handle table (NtQuerySystemInformation, class 16) owned by `processId`.
inline DWORD systemTableHandleCount(DWORD processId) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  struct Entry {
    ULONG ownerId;
    UCHAR objectType;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  if (!query) return 0;
  std::vector<ULONG_PTR> buffer(1 << 16);
  ULONG needed = 0;
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)),
                         &needed)) == kInfoLengthMismatch)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return 0;
  const ULONG entries = static_cast<ULONG>(buffer[0]);
  const Entry* entry = reinterpret_cast<const Entry*>(buffer.data() + 1);
  DWORD count = 0;
  for (ULONG i = 0; i < entries; ++i) count += entry[i].ownerId == processId;
  return count;
}

// GetProcessHandleCount; Wine's is a stub that gives 0. Where the system handle table may be
// read (a program that runs alone: under Wine 8 reading it while many processes start and end
// brings the wineserver down), `useSystemTable` falls back to it.
inline DWORD handleCount(HANDLE process, bool useSystemTable = false) {
  DWORD count = 0;
  if (::GetProcessHandleCount(process, &count) && count > 0) return count;
  return useSystemTable ? systemTableHandleCount(::GetProcessId(process)) : 0;
}

inline std::string wholeFile(const std::string& path) {
  std::string content;
  win::UniqueFile file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  if (!file) return content;
  char chunk[4096];
  DWORD n = 0;
  while (::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr) && n > 0) content.append(chunk, n);
  return content;
}

// Under Wine: the open file descriptors of the host process whose command line holds `marker`
// (every pipe, socket and file handle it uses has one), read from the host's /proc; -1 when
// there is no such process or no /proc (Windows).
inline long hostDescriptorCount(const std::string& marker) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA("Z:\\proc\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return -1;
  std::string process;
  do {
    if (found.cFileName[0] < '0' || found.cFileName[0] > '9') continue;
    std::string cmdline = wholeFile(std::string("Z:\\proc\\") + found.cFileName + "\\cmdline");
    if (cmdline.find(marker) != std::string::npos && cmdline.find("nshttpd") != std::string::npos)
      process = found.cFileName;
  } while (process.empty() && ::FindNextFileA(search, &found));
  ::FindClose(search);
  if (process.empty()) return -1;
  long count = 0;
  search = ::FindFirstFileA(("Z:\\proc\\" + process + "\\fd\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return -1;
  do {
    if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..") ++count;
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return count;
}

struct MemoryFigures {
  size_t workingSet = 0;
  size_t privateBytes = 0;
};

inline MemoryFigures memoryOf(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  MemoryFigures figures;
  if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    figures.workingSet = counters.WorkingSetSize;
    // Wine leaves PrivateUsage at 0; its PagefileUsage is the committed private memory.
    figures.privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
  }
  return figures;
}

// The files in `folder` whose names match `pattern` (e.g. "*.start").
inline std::vector<std::string> filesIn(const std::string& folder, const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((folder + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return names;
}

}  // namespace fcgitest
