// One spelling for every name of a file: "D:\docs\a.php", "D:/docs/./a.php", "D:\\docs\A.PHP" and
// a link to it all give the path the system itself holds for the file it opens.
#pragma once

#include <cstddef>

namespace os {

// The full path of the file (not a folder) that `path` names, as the system spells it: letter
// case as stored, every "." and repeated separator gone, links followed, backslashes, with a
// drive letter ("D:\docs\a.php") or as a network path ("\\server\share\a.php"). False when no
// such file can be opened, the system gives another form, or it does not fit in `room`.
bool canonicalFilePath(const char* path, char* out, size_t room) noexcept;

}  // namespace os
