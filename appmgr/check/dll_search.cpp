/*
 * Walks a program's imports breadth first and reports the DLLs that would stop it from loading.
 * searchFolders turns the program's path and the machine's folders into one ordered list, and
 * checkLoad tries each DLL name against it, reaching the file system through FileLookup alone. A
 * sound DLL found outside the system folders joins the queue with the chain that led to it, so its
 * own imports are checked the same way.
 */
#include "appmgr/check/dll_search.h"

#include <deque>
#include <set>

#include "base/ascii.h"

namespace pe {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::asciiLower(c);
  return out;
}

std::string_view trimmed(std::string_view text, std::string_view drop) {
  size_t first = text.find_first_not_of(drop);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(drop) - first + 1);
}

struct Pending {
  std::string path;
  std::vector<std::string> chain;  // the DLLs from the program to this file
};

}  // namespace

std::string folderOf(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return "";
  // "C:\app.exe" keeps its root: "C:\".
  if (slash == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out.append(name);
}

std::vector<std::string> pathFolders(std::string_view path) {
  std::vector<std::string> folders;
  while (!path.empty()) {
    size_t semicolon = path.find(';');
    // Blanks go before quotes, so blanks outside the quotes are dropped and those inside a quoted
    // folder stay.
    std::string_view part = trimmed(path.substr(0, semicolon), " \t");
    part = trimmed(part, "\"");
    if (!part.empty()) folders.emplace_back(part);
    if (semicolon == std::string_view::npos) break;
    path.remove_prefix(semicolon + 1);
  }
  return folders;
}

bool isApiSetName(std::string_view dll) {
  return base::startsWithIgnoringAsciiCase(dll, "api-ms-win-") || base::startsWithIgnoringAsciiCase(dll, "ext-ms-");
}

std::vector<SearchFolder> searchFolders(std::string_view program, const LoaderFolders& folders) {
  std::string own = folderOf(program);
  // A program named without a folder gives an empty `own`; the current folder then takes first
  // place.
  std::vector<SearchFolder> out = {{own.empty() ? folders.currentFolder : own, false},
                                   {folders.systemFolder, true},
                                   {folders.system16Folder, true},
                                   {folders.windowsFolder, true},
                                   {folders.currentFolder, false}};
  for (std::string& folder : pathFolders(folders.pathValue)) out.push_back({std::move(folder), false});
  return out;
}

LoadReport checkLoad(const std::string& program, const std::vector<SearchFolder>& folders, const FileLookup& files) {
  LoadReport report;
  ImageImports own = files.importsOf(program);
  report.programFault = own.fault;
  report.machine = own.machine;
  if (own.fault != ImageFault::None) return report;

  // Each DLL name once, as the loader loads each module once, whoever asks for it first.
  std::set<std::string> seen;
  std::deque<std::pair<ImageImports, std::vector<std::string>>> queue;
  queue.emplace_back(std::move(own), std::vector<std::string>{});
  while (!queue.empty()) {
    // Moved out before pop_front, which destroys the queue's element.
    auto [image, chain] = std::move(queue.front());
    queue.pop_front();
    for (const std::string& dll : image.dlls) {
      // Inserting the name before any lookup ends import cycles and reports a DLL once, with the
      // first chain that reached it.
      if (!seen.insert(lowered(dll)).second || isApiSetName(dll)) continue;
      const SearchFolder* where = nullptr;
      std::string path;
      for (const SearchFolder& folder : folders) {
        // An empty folder would make joinPath return the bare DLL name, which names no particular
        // folder.
        if (folder.path.empty()) continue;
        path = joinPath(folder.path, dll);
        if (files.isFile(path)) {
          where = &folder;
          break;
        }
      }
      LoadFault fault;
      fault.dll = dll;
      fault.chain = chain;
      if (!where) {
        report.faults.push_back(fault);
        continue;
      }
      if (where->system) continue;
      ImageImports imports = files.importsOf(path);
      fault.path = path;
      if (imports.fault != ImageFault::None) {
        fault.kind = LoadFault::Damaged;
        fault.fault = imports.fault;
        report.faults.push_back(fault);
      } else if (imports.machine != report.machine) {
        fault.kind = LoadFault::OtherMachine;
        fault.machine = imports.machine;
        report.faults.push_back(fault);
      } else {
        // The chain names the importers, not the faulty DLL: if a.dll imports a missing b.dll, the
        // fault has dll "b.dll" and chain {"a.dll"}.
        std::vector<std::string> next = chain;
        next.push_back(dll);
        queue.emplace_back(std::move(imports), std::move(next));
      }
    }
  }
  return report;
}

}  // namespace pe
