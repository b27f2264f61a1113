/*
 * Splits a request path in place and matches application names and bind paths against its parts.
 * Matching has to come before restore(), which puts the cut character back and so lengthens the
 * extension and file name again.
 */
#include "appmgr/routing_rules.h"

#include <cstring>

#include "base/ascii.h"

using base::equalIgnoringAsciiCase;

PathCut cutRequestPath(char* path) {
  PathCut cut;
  // The last dot decides, even in a directory: "/a.b/c" is cut to "/a.b", with extension ".b".
  char* dot = std::strrchr(path, '.');
  if (dot) {
    char* separator = std::strchr(dot, '/');
    if (!separator) separator = std::strchr(dot, '\\');
    if (separator) {
      cut.cutAt = separator;
      cut.savedChar = *separator;
      *separator = '\0';
    }
    cut.extension = dot;
  }
  // Searched after the cut, or "/app.php/extra" would give "extra" as its file name.
  const char* slash = std::strrchr(path, '/');
  if (!slash) slash = std::strrchr(path, '\\');
  cut.fileName = slash ? slash + 1 : path;
  return cut;
}

void formatInstanceName(const unsigned char digest[16], char out[kInstanceNameRoom]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
}

bool isInstanceNamed(const char* name, const char* bindPath, const char* instanceName) {
  return name[0] == '\0' && bindPath[0] != '\0' && equalIgnoringAsciiCase(bindPath, instanceName);
}

bool mapsRequest(const char* name, const PathCut& cut) {
  if (name[0] == '\0') return false;
  if (name[0] == '.') return cut.extension && equalIgnoringAsciiCase(name, cut.extension);
  return equalIgnoringAsciiCase(name, cut.fileName);
}
