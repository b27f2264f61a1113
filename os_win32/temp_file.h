// Files that hold data only for as long as they are open.
#pragma once

#include <cstddef>
#include <cstdio>

namespace os {

// A new, empty file in the folder that the environment variable TEMP names, with a unique name
// that the system makes from `namePrefix`, open for reading and writing in binary mode at its
// start, with a stream buffer of `streamBuffer` bytes. The system deletes the file when its last
// handle closes, so nothing stays on disk whether the stream is closed or the process ends
// without closing it. Null when the file cannot be made.
[[nodiscard]] std::FILE* openDeleteOnCloseFile(const char* namePrefix, size_t streamBuffer);

}  // namespace os
