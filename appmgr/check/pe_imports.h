// The DLLs a Windows program (or DLL) names in its import table, read from the file itself:
//
//   offset 0      "MZ" ... e_lfanew (offset 0x3C) ──┐
//   e_lfanew      "PE\0\0"  COFF header (machine, section count, optional header size)
//                 optional header (PE32 0x10B / PE32+ 0x20B) ... data directory [1] = import table RVA
//                 section table: each section maps [VirtualAddress, +size) to file bytes at PointerToRawData
//   import RVA    descriptors of 20 bytes, one per DLL (its name's RVA at +12), up to one whose name is 0
//
// Only the table the loader resolves before the program's first instruction is read: delay-loaded
// and bound imports do not stop a program from starting. Every offset comes from the file and is
// checked before use; a file that lies about its sizes gives a fault, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pe {

// Where an image's bytes come from.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  // Copies up to `length` bytes found at `offset` into `out`; returns how many there were.
  virtual size_t readAt(uint64_t offset, uint8_t* out, size_t length) const = 0;
};

class MemoryBytes : public ImageBytes {
 public:
  MemoryBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t readAt(uint64_t offset, uint8_t* out, size_t length) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A file opened for reading (C runtime); `isOpen()` is false when it cannot be read.
class FileBytes : public ImageBytes {
 public:
  explicit FileBytes(const std::string& path);
  ~FileBytes() override;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  bool isOpen() const { return file_ != nullptr; }
  size_t readAt(uint64_t offset, uint8_t* out, size_t length) const override;

 private:
  std::FILE* file_;
};

enum class ImageFault {
  None,
  Unreadable,          // the file cannot be opened or read
  NotAnImage,          // no "MZ" at the start: a script or other text, not a program
  NoPeHeader,          // "MZ" without a "PE\0\0" header where it points: a DOS program
  DamagedHeader,       // headers cut short, or sizes that contradict each other
  DamagedImportTable,  // the import table or a DLL name outside the file's sections, or unended
};

// Machine numbers of the COFF header.
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

struct ImageImports {
  ImageFault fault = ImageFault::None;
  uint16_t machine = 0;
  std::vector<std::string> dlls;  // in table order, as written; none when there is a fault
};

// Descriptors read at most; a program of this product imports a handful.
inline constexpr size_t kMostImportedDlls = 4096;
// Characters of one DLL name at most (a path's room less its terminator).
inline constexpr size_t kLongestDllName = 259;

ImageImports readImports(const ImageBytes& bytes);

// "x86", "x64", "ARM64", or the number in hexadecimal.
std::string machineName(uint16_t machine);
// What a fault says about the file, as the end of a sentence that names it ("X is damaged: ...").
const char* faultText(ImageFault fault);

}  // namespace pe
