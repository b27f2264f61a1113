/*
 * Gives tests that start child processes their surroundings: a redirected machine registry, unique
 * names, temporary folders, and ways to watch, end and capture those children. The redirection
 * holds for the whole process, so the order of opening keys and ending it matters. Children report
 * through files named after their process id; the folder's path reaches them in an environment
 * variable, and later calls scan the folder afresh. A captured run sends the child's output to a
 * temporary file instead and reads it once the child has ended.
 */
#include "tests/appmgr/test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace appmgr_test {

namespace {
int counter = 0;
}

// The process id separates test programs running side by side, the counter separates calls within
// one: the first call in process 812 with "pids" gives "pids-812-1".
std::string uniqueName(const char* stem) {
  return std::string(stem) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

PrivateRegistry::PrivateRegistry() : path_("Software\\fcgi-appmgr-test\\" + uniqueName("hklm")) {
  RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, privateKey_.put(), nullptr);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, privateKey_.get());
}

// Handles into the private key are closed before its tree is deleted, because Windows keeps a
// deleted key until its last handle is closed.
PrivateRegistry::~PrivateRegistry() {
  apps_.clear();
  root_.reset();
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  privateKey_.reset();
  RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
}

void PrivateRegistry::endRedirection() {
  apps_.clear();
  root_.reset();
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
}

HKEY PrivateRegistry::root() {
  // Opened through HKEY_LOCAL_MACHINE, so it lands in the private key only while the redirection
  // holds: call it before endRedirection().
  if (!root_)
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FASTCGI", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, root_.put(), nullptr);
  return root_.get();
}

HKEY PrivateRegistry::app(const std::string& sub) {
  win::UniqueRegKey key;
  RegCreateKeyExA(root(), sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  HKEY raw = key.get();
  // apps_ keeps ownership, so the returned handle is valid until endRedirection() or destruction,
  // and the caller must not close it.
  apps_.push_back(std::move(key));
  return raw;
}

void setValue(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

void setDword(HKEY key, const char* name, DWORD value) {
  setValue(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

void setText(HKEY key, const char* name, const std::string& text) {
  // The size counts the terminator: "abc" is stored as 4 bytes.
  setValue(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

std::string binFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string full(path, n);
  return full.substr(0, full.find_last_of('\\'));
}

std::string childPath() { return binFolder() + "\\pool_child.exe"; }

std::string makeTempFolder(const char* stem) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The path from GetTempPathA already ends in a backslash, so none is added.
  std::string folder = std::string(temp) + uniqueName(stem);
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

// Empties the folder depth first, since RemoveDirectoryA refuses one that still has contents.
void removeTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) removeTree(full);
      else DeleteFileA(full.c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(folder.c_str());
}

bool isProcessAlive(DWORD pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  DWORD code = 0;
  // An ended process can still be opened while a handle to it exists, so opening it is not enough;
  // the exit code decides.
  return process && GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

bool waitForProcessEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  // A pid that cannot be opened counts as ended, and *exitCode then keeps the value the caller
  // gave it.
  if (!process) return true;
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  if (exitCode) GetExitCodeProcess(process.get(), exitCode);
  return true;
}

void terminateProcess(DWORD pid, UINT exitCode) {
  win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  TerminateProcess(process.get(), exitCode);
  // TerminateProcess returns before the process is gone, so wait for its end, for at most 10
  // seconds.
  WaitForSingleObject(process.get(), 10000);
}

PidFolder::PidFolder() : path_(makeTempFolder("pids")) {
  SetEnvironmentVariableA("APPMGR_PID_FOLDER", path_.c_str());
}

PidFolder::~PidFolder() {
  // Comes before the folder is removed, because livePids() finds the processes by their pid files.
  for (DWORD pid : livePids()) terminateProcess(pid);
  SetEnvironmentVariableA("APPMGR_PID_FOLDER", nullptr);
  removeTree(path_);
}

std::vector<DWORD> PidFolder::pids() const {
  std::vector<DWORD> result;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((path_ + "\\*.pid").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return result;
  do {
    // Parsing stops at the dot: "812.pid" gives 812.
    result.push_back(static_cast<DWORD>(std::strtoul(found.cFileName, nullptr, 10)));
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return result;
}

namespace {

ULONGLONG asNumber(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether `pid` is still the process that wrote `pidFile`: process ids are reused, and a process
// that started after the file was written is another one (of another test, as like as not).
bool wroteFile(DWORD pid, const std::string& pidFile) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  WIN32_FILE_ATTRIBUTE_DATA file;
  // A failed query counts as no, so the destructor leaves alone a process it cannot identify.
  if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user) ||
      !GetFileAttributesExA(pidFile.c_str(), GetFileExInfoStandard, &file))
    return false;
  return asNumber(created) <= asNumber(file.ftLastWriteTime);
}

}  // namespace

std::vector<DWORD> PidFolder::livePids() const {
  std::vector<DWORD> result;
  for (DWORD pid : pids())
    if (isProcessAlive(pid) && wroteFile(pid, path_ + "\\" + std::to_string(pid) + ".pid")) result.push_back(pid);
  return result;
}

namespace {
std::string wholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}
}  // namespace

std::string PidFolder::reportOf(DWORD pid) const { return wholeFile(path_ + "\\" + std::to_string(pid) + ".pid"); }

std::string PidFolder::handlesOf(DWORD pid) const {
  return wholeFile(path_ + "\\" + std::to_string(pid) + ".handles");
}

bool PidFolder::waitForReports(size_t count, DWORD timeoutMs) const {
  // The count is tested before the limit, so a timeout of 0 still looks once; 100 looks after 0,
  // 50 and 100 ms of sleep.
  for (DWORD waited = 0;; waited += 50) {
    if (pids().size() >= count) return true;
    if (waited >= timeoutMs) return false;
    Sleep(50);
  }
}

int runCaptured(const std::string& commandLine, std::string& standardError, DWORD timeoutMs) {
  std::string errorPath = makeTempFolder("stderr") + "\\stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueFile errorFile(CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // Standard output shares the file, so whatever the child prints there is returned in
  // standardError too.
  startup.hStdOutput = errorFile.get();
  startup.hStdError = errorFile.get();
  std::string line = commandLine;
  win::UniqueProcessInfo info;
  int result = -1;
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, info.put())) {
    if (WaitForSingleObject(info.get().hProcess, timeoutMs) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(info.get().hProcess, &code);
      result = static_cast<int>(code);
    } else {
      TerminateProcess(info.get().hProcess, 1);
    }
  }
  // Closed first because the file was opened without delete sharing: removeTree() could not delete
  // it while this handle is open.
  errorFile.reset();
  standardError = wholeFile(errorPath);
  removeTree(errorPath.substr(0, errorPath.find_last_of('\\')));
  return result;
}

}  // namespace appmgr_test
