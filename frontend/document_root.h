// Paths as the application's own system names them, for an application that sees the documents
// under another root than the host (DocumentRoot: "/srv/www" for php-fpm on Linux, where the host
// has "Z:\srv\www").
//
//   host root "Z:/srv/www", application root "/srv/www"
//   "Z:/srv/www/blog/index.php"   -> "/srv/www/blog/index.php"
//   "z:\srv\www\a.php"            -> "/srv/www/a.php"     (letter case and separators of Windows)
//   "Z:/srv/www2/a.php"           -> unchanged: not under the host root
#pragma once

#include <string_view>

#include "base/text.h"

// The application root as sent in DOCUMENT_ROOT: without a trailing "/" (a lone "/" stays).
std::string_view applicationRootOf(std::string_view applicationRoot);

// "variable=PATH", where PATH is `hostPath` with `hostRoot` replaced by the application root and
// every "\" after it as "/"; a path not under the host root (or with no host root) is sent as
// it is. Null when memory ran out.
[[nodiscard]] base::OwnedText translatedPathEntry(std::string_view variable, std::string_view hostPath,
                                                  std::string_view hostRoot, std::string_view applicationRoot);
