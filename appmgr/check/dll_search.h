// Whether a program can be loaded: every DLL of its import table, and of theirs, found where the
// system's loader looks, in its order:
//
//   program.exe ──imports──> a.dll (the program's folder) ──imports──> b.dll (PATH) ...
//               └─imports──> KERNEL32.dll (system folder: its own imports are the system's)
//
// The folders, in the loader's order: the program's folder, the system folder, the 16-bit system
// folder, the Windows folder, the current folder, then each folder of the process's PATH. A DLL
// found in a system folder is not followed further; one found elsewhere is, with the same folders
// (the loader searches the program's folders for every DLL it loads on its behalf). Names of the
// system's API sets ("api-ms-win-...", "ext-ms-...") are no files and always resolve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appmgr/check/pe_imports.h"

namespace pe {

struct SearchFolder {
  std::string path;
  bool system = false;  // the system's own folders: what is found there is not followed
};

// What the walk asks of the file system.
class FileLookup {
 public:
  virtual ~FileLookup() = default;
  virtual bool isFile(const std::string& path) const = 0;
  virtual ImageImports importsOf(const std::string& path) const = 0;
};

// A DLL of the walk that stops the program from loading.
struct LoadFault {
  enum Kind { Missing, OtherMachine, Damaged } kind = Missing;
  std::string dll;                  // as the import table names it
  std::string path;                 // where it was found (OtherMachine, Damaged)
  std::vector<std::string> chain;   // the DLLs that lead to it from the program, outermost first
  uint16_t machine = 0;             // the found file's (OtherMachine)
  ImageFault fault = ImageFault::None;  // the found file's (Damaged)
};

struct LoadReport {
  ImageFault programFault = ImageFault::None;
  uint16_t machine = 0;  // the program's
  std::vector<LoadFault> faults;  // in the order the loader would meet them
};

// The folder part of a Windows path ("C:\apps" of "C:\apps\app.exe"); "" when it has none.
std::string folderOf(std::string_view path);
// `folder` and `name` joined by one backslash.
std::string joinPath(std::string_view folder, std::string_view name);
// The folders of a PATH value: split at ";", surrounding quotes and blanks dropped, empty ones skipped.
std::vector<std::string> pathFolders(std::string_view path);
bool isApiSetName(std::string_view dll);

// The folders the loader searches for `program`'s DLLs.
struct LoaderFolders {
  std::string systemFolder, system16Folder, windowsFolder, currentFolder;
  std::string pathValue;  // the PATH of the environment the program starts with
};
std::vector<SearchFolder> searchFolders(std::string_view program, const LoaderFolders& folders);

LoadReport checkLoad(const std::string& program, const std::vector<SearchFolder>& folders, const FileLookup& files);

}  // namespace pe
