/*
 * Builds and edits environment blocks by walking their NUL-ended entries up to the empty one that
 * closes them. An edit is one splice: the bytes before the replaced entry, the new NAME=VALUE,
 * then the bytes after it. setEntry splits its text and hands over to setVariable, which finds the
 * entry to replace, measures the block, fills a fresh buffer and swaps it in last. assign differs:
 * it gives up the old block even when the copy cannot be allocated.
 */
#include "appmgr/environment_edit.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/memory.h"

namespace {

// The entry that a set of `name` replaces: the last one whose name matches, or null.
const char* lastEntryNamed(const char* block, std::string_view name) {
  const char* found = nullptr;
  for (const char* entry = block; *entry; entry += std::strlen(entry) + 1) {
    const char* equals = std::strchr(entry, '=');
    if (equals && base::equalIgnoringAsciiCase(std::string_view(entry, equals - entry), name)) found = entry;
  }
  return found;
}

}  // namespace

size_t environmentBlockSize(const char* block) {
  const char* p = block;
  while (*p) p += std::strlen(p) + 1;
  return static_cast<size_t>(p - block) + 1;
}

bool splitEntryText(std::string_view text, std::string_view& name, std::string_view& value) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  name = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

EnvironmentBytes::~EnvironmentBytes() { base::releaseAllocation(block_); }

EnvironmentBytes::EnvironmentBytes(EnvironmentBytes&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)) {}

EnvironmentBytes& EnvironmentBytes::operator=(EnvironmentBytes&& other) noexcept {
  if (this != &other) {
    base::releaseAllocation(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

bool EnvironmentBytes::assign(const char* block) {
  static const char kEmpty[1] = {'\0'};
  const char* source = block ? block : kEmpty;
  size_t size = environmentBlockSize(source);
  char* copy = static_cast<char*>(base::tryAllocate(size));
  // The old block is released before the copy below, so `block` must not point into it.
  base::releaseAllocation(block_);
  block_ = copy;
  if (!copy) return false;
  std::memcpy(copy, source, size);
  return true;
}

bool EnvironmentBytes::setVariable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  if (!block_ && !assign(nullptr)) return false;
  const size_t oldSize = environmentBlockSize(block_);
  const char* match = lastEntryNamed(block_, name);
  // Setting B to 10 in the 9-byte block A=1, B=2 finds the match at offset 4 with matchSize 4.
  // headSize is then 4, tailSize 1 (the closing NUL) and entrySize 5, so the new block takes 10
  // bytes.
  const size_t matchSize = match ? std::strlen(match) + 1 : 0;
  const size_t entrySize = name.size() + 1 + value.size() + 1;
  // The part kept before the new entry: everything up to the match, or every entry.
  const size_t headSize = match ? static_cast<size_t>(match - block_) : oldSize - 1;
  const char* tail = match ? match + matchSize : block_ + oldSize - 1;
  const size_t tailSize = static_cast<size_t>((block_ + oldSize) - tail);  // closing NUL included

  const size_t keptSize = headSize + tailSize;
  // Subtracting from SIZE_MAX keeps the check itself from wrapping; the 2 stands for the "=" and
  // the entry's NUL.
  if (value.size() > SIZE_MAX - keptSize - name.size() - 2) return false;
  char* fresh = static_cast<char*>(base::tryAllocate(keptSize + entrySize));
  if (!fresh) return false;
  char* out = fresh;
  std::memcpy(out, block_, headSize);
  out += headSize;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = '=';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\0';
  std::memcpy(out, tail, tailSize);

  // Head and tail were copied out of the old block, and `name` or `value` may point into it too,
  // so it is released only now.
  base::releaseAllocation(block_);
  block_ = fresh;
  return true;
}

bool EnvironmentBytes::setEntry(std::string_view text) {
  std::string_view name, value;
  if (!splitEntryText(text, name, value)) return false;
  return setVariable(name, value);
}
