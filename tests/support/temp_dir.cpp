/*
 * Makes uniquely named folders under the system's temporary directory for tests, fills and reads
 * files in them, and deletes them again. A TempDir creates its folder on construction, and every
 * path it hands out is built from path_ by file(), which makeDir and write also use. removeTree
 * works depth first, because Windows removes a folder only once it is empty. It serves both the
 * destructor and callers of makeTempFolder, who must call it themselves.
 */
#include "tests/support/temp_dir.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "os_win32/unique_handles.h"
#include "tests/support/processes.h"

namespace fcgitest {
namespace {

std::string temporaryRoot() {
  char base[MAX_PATH];
  // On success the result is the length without the terminator; when the buffer is too small it is
  // the size needed. So only a value above 0 and below the buffer size means that base holds a
  // path.
  DWORD n = ::GetTempPathA(sizeof base, base);
  std::string root = (n > 0 && n < sizeof base) ? std::string(base, n) : std::string("C:\\");
  if (root.back() != '\\') root += '\\';
  return root;
}

std::string withBackslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

void removeTree(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
      // Every listing contains the folder itself and its parent; following them would recurse
      // without end or climb out of the tree.
      if (name == "." || name == "..") continue;
      std::string child = folder + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child);
      } else {
        ::SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(child.c_str());
      }
    } while (::FindNextFileA(search, &entry));
    ::FindClose(search);
  }
  ::RemoveDirectoryA(folder.c_str());
}

std::string makeTempFolder(const char* stem) {
  std::string folder = temporaryRoot() + uniqueName(stem);
  ::CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::string root = temporaryRoot();
  // Creation fails on a name that exists, so success proves the folder is new. A failed attempt
  // retries with the next counter value; after 1000 failures path_ stays empty and the destructor
  // removes nothing.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = root + "fcgitest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(::GetTickCount()) + "-" + std::to_string(counter++);
    if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::file(std::string_view relative) const { return path_ + "\\" + withBackslashes(relative); }

bool TempDir::makeDir(std::string_view relative) const {
  std::string full = file(relative);
  // Starts past path_ and its backslash, then creates each parent in turn: for "a\b\c" first a,
  // then a\b, with c made after the loop.
  for (size_t slash = path_.size() + 1; (slash = full.find('\\', slash)) != std::string::npos; ++slash)
    ::CreateDirectoryA(full.substr(0, slash).c_str(), nullptr);
  ::CreateDirectoryA(full.c_str(), nullptr);
  // Creating a folder that already exists fails, so the answer comes from what stands at the path
  // at the end, not from the calls above.
  DWORD attributes = ::GetFileAttributesA(full.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool TempDir::write(std::string_view relative, std::string_view content) const {
  std::string normalized = withBackslashes(relative);
  size_t slash = normalized.rfind('\\');
  if (slash != std::string::npos && !makeDir(normalized.substr(0, slash))) return false;
  win::UniqueFile out(::CreateFileA(file(normalized).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return false;
  DWORD written = 0;
  return content.empty() ||
         (::WriteFile(out.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
          written == content.size());
}

std::string readFile(const std::string& path) {
  // Sharing write and delete lets a test read a file, such as a log, that another process still
  // holds open for writing.
  win::UniqueFile in(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string content;
  if (!in) return content;
  char buffer[8192];
  DWORD got = 0;
  while (::ReadFile(in.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  return content;
}

std::string programFolder() {
  char path[MAX_PATH * 2];
  DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  std::string full(path, n);
  size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

}  // namespace fcgitest
