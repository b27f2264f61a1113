// Whether something is at a path, as the pools and the routing ask it.
#pragma once

namespace os {

// Anything at `path`: a file or a folder.
bool pathExists(const char* path) noexcept;
// A file (not a folder) at `path`.
bool isExistingFile(const char* path) noexcept;

}  // namespace os
