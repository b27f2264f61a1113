#include "frontend/document_root.h"

#include <cstring>

#include "base/ascii.h"
#include "base/memory.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view withoutTrailingSeparators(std::string_view path) {
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  return path;
}

// Whether `path` lies under `root` (no trailing separator): the same letters ignoring ASCII case,
// "/" and "\" alike, and a separator or the end right after them.
bool isUnder(std::string_view path, std::string_view root) {
  if (root.empty() || path.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i) {
    const bool same = isSeparator(root[i]) ? isSeparator(path[i]) : base::asciiLower(root[i]) == base::asciiLower(path[i]);
    if (!same) return false;
  }
  return path.size() == root.size() || isSeparator(path[root.size()]);
}

}  // namespace

std::string_view applicationRootOf(std::string_view applicationRoot) {
  std::string_view trimmed = withoutTrailingSeparators(applicationRoot);
  return trimmed.empty() && !applicationRoot.empty() ? applicationRoot.substr(0, 1) : trimmed;
}

base::OwnedText translatedPathEntry(std::string_view variable, std::string_view hostPath, std::string_view hostRoot,
                                    std::string_view applicationRoot) {
  const std::string_view root = withoutTrailingSeparators(hostRoot);
  const bool mapped = isUnder(hostPath, root);
  // The application root without its trailing "/": the rest begins with its own separator. The
  // root itself, under a root of "/", is that "/".
  std::string_view prefix = mapped ? withoutTrailingSeparators(applicationRoot) : std::string_view();
  const std::string_view rest = mapped ? hostPath.substr(root.size()) : hostPath;
  if (mapped && prefix.empty() && rest.empty()) prefix = applicationRootOf(applicationRoot);
  const size_t length = variable.size() + 1 + prefix.size() + rest.size();
  base::OwnedText entry(static_cast<char*>(base::tryAllocate(length + 1)));
  if (!entry) return entry;
  char* cursor = entry.get();
  std::memcpy(cursor, variable.data(), variable.size());
  cursor += variable.size();
  *cursor++ = '=';
  if (!prefix.empty()) std::memcpy(cursor, prefix.data(), prefix.size());
  cursor += prefix.size();
  for (char c : rest) *cursor++ = mapped && c == '\\' ? '/' : c;
  *cursor = '\0';
  return entry;
}
