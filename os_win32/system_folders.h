// The folders the system's loader searches for a program's DLLs besides the program's own and
// PATH: the system folder, the 16-bit system folder, the Windows folder and the current folder.
#pragma once

#include <string>

namespace os {

struct SystemFolders {
  std::string system, system16, windows, current;
};

SystemFolders loaderSystemFolders();

}  // namespace os
