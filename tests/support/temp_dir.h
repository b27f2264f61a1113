// A fresh folder under the system's temporary directory, deleted with its contents on destruction.
#pragma once

#include <string>
#include <string_view>

namespace fcgitest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute Windows path (backslashes, no trailing one).
  const std::string& path() const { return path_; }
  // path() joined with a relative name ("a/b.txt" and "a\\b.txt" both work).
  std::string file(std::string_view relative) const;
  // Writes a file (binary), making the folders on its way. False when that fails.
  bool write(std::string_view relative, std::string_view content) const;
  bool makeDir(std::string_view relative) const;

 private:
  std::string path_;
};

// A new folder "<temp>\<stem>-<process id>-<counter>" that its caller removes (removeTree);
// TempDir removes its own.
std::string makeTempFolder(const char* stem);
// Removes `folder` with everything in it.
void removeTree(const std::string& folder);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The folder that holds the running program (build/bin), where nshttpd.exe and the DLLs are.
std::string programFolder();

}  // namespace fcgitest
