// Windows images built byte by byte, for the tests of the import table reader and of the check.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "appmgr/check/pe_imports.h"

namespace checktest {

// One image with a single section holding the import descriptors, then the DLL names:
//   0x000 "MZ" header, e_lfanew 0x40    0x040 "PE\0\0", COFF header, optional header, section table
//   0x200 the section (RVA 0x1000): descriptors of 20 bytes, an all-zero one, the names
struct ImageLayout {
  std::vector<std::string> dlls = {"KERNEL32.dll", "fastcgi.dll"};
  bool plus = false;                       // PE32+ (x64) instead of PE32 (x86)
  std::optional<uint32_t> importRva;       // default: the section's start
  std::optional<uint32_t> virtualSize;     // default: the raw size
  bool endLastNameUnended = false;         // the section ends inside the last name
  bool dropTerminator = false;             // the section ends right after the last descriptor with a name
  std::optional<size_t> cutTo;             // the file cut short
};

constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionFileOffset = 0x200;

inline void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

inline std::string sectionOf(const ImageLayout& layout) {
  std::string names;
  std::vector<size_t> nameAt;  // within `names`
  for (const std::string& dll : layout.dlls) {
    nameAt.push_back(names.size());
    names += dll;
    names += '\0';
  }
  if (layout.endLastNameUnended) names.pop_back();
  std::string descriptors((layout.dlls.size() + (layout.dropTerminator ? 0 : 1)) * 20, '\0');
  // Without the terminating descriptor the names go first, so that the section ends with the last
  // descriptor.
  const size_t namesStart = layout.dropTerminator ? 0 : descriptors.size();
  for (size_t i = 0; i < layout.dlls.size(); ++i)
    put32(descriptors, i * 20 + 12, kSectionRva + static_cast<uint32_t>(namesStart + nameAt[i]));
  return layout.dropTerminator ? names + descriptors : descriptors + names;
}

inline std::string buildImage(const ImageLayout& layout) {
  const std::string section = sectionOf(layout);
  const uint32_t descriptorStart = layout.dropTerminator ? static_cast<uint32_t>(section.size() - layout.dlls.size() * 20) : 0;
  std::string b(kSectionFileOffset, '\0');
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  const size_t coff = 0x44, optional = coff + 20;
  const uint16_t optionalSize = layout.plus ? 240 : 224;
  put16(b, coff, layout.plus ? pe::kMachineAmd64 : pe::kMachineI386);
  put16(b, coff + 2, 1);
  put16(b, coff + 16, optionalSize);
  put16(b, optional, layout.plus ? 0x20B : 0x10B);
  put32(b, optional + 60, kSectionFileOffset);  // SizeOfHeaders
  const size_t count = optional + (layout.plus ? 108 : 92);
  put32(b, count, 16);
  put32(b, count + 4 + 8, layout.importRva.value_or(kSectionRva + descriptorStart));
  put32(b, count + 4 + 12, static_cast<uint32_t>(section.size()));
  const size_t entry = optional + optionalSize;
  std::memcpy(&b[entry], ".idata\0\0", 8);
  put32(b, entry + 8, layout.virtualSize.value_or(static_cast<uint32_t>(section.size())));
  put32(b, entry + 12, kSectionRva);
  put32(b, entry + 16, static_cast<uint32_t>(section.size()));
  put32(b, entry + 20, kSectionFileOffset);
  b += section;
  if (layout.cutTo) b.resize(*layout.cutTo);
  return b;
}

}  // namespace checktest
