// Environment blocks in the platform's single-byte form, edited by variable name.
//
//   "Path=C:\\bin\0" "=C:=C:\\\0" "FOO=1\0" "\0"      a block: entries, each NUL-ended, then one NUL
//   "\0"                                               a block without entries
//
// An entry's name is the text before its first "="; hidden entries (text beginning with "=")
// have an empty name, so they are carried along and never match a named variable.
#pragma once

#include <cstddef>
#include <string_view>

// Bytes of a block, its closing NUL included.
size_t environmentBlockSize(const char* block);

// Splits NAME=VALUE at its first "=". False for a text without "=" or with an empty name:
// such a text must never become an entry.
bool splitEntryText(std::string_view text, std::string_view& name, std::string_view& value);

// An owned block. Every edit builds a new buffer of the exact size and installs it only once it
// is complete, so a failed allocation leaves the old block intact and usable.
class EnvironmentBytes {
 public:
  EnvironmentBytes() = default;
  ~EnvironmentBytes();
  EnvironmentBytes(const EnvironmentBytes&) = delete;
  EnvironmentBytes& operator=(const EnvironmentBytes&) = delete;
  EnvironmentBytes(EnvironmentBytes&& other) noexcept;
  EnvironmentBytes& operator=(EnvironmentBytes&& other) noexcept;

  // A copy of `block` (every entry and the closing NUL); an empty block when `block` is null.
  // False when memory runs out (the object then holds no block).
  bool assign(const char* block);

  // Replaces the last entry whose name equals `name` ignoring ASCII case, in its place, or
  // appends NAME=VALUE. The new entry spells `name` as given. False (block unchanged) for an
  // empty name or when memory runs out.
  bool setVariable(std::string_view name, std::string_view value);

  // setVariable of NAME=VALUE split at its first "="; skipped (false) when splitEntryText refuses it.
  bool setEntry(std::string_view text);

  // The block in the platform's form, or null when none was assigned.
  const char* data() const { return block_; }
  char* data() { return block_; }
  size_t size() const { return block_ ? environmentBlockSize(block_) : 0; }

 private:
  char* block_ = nullptr;
};
