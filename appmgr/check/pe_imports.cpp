#include "appmgr/check/pe_imports.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace pe {

size_t MemoryBytes::readAt(uint64_t offset, uint8_t* out, size_t length) const {
  if (offset >= size_ || length == 0) return 0;
  size_t n = std::min<uint64_t>(length, size_ - offset);
  std::memcpy(out, data_ + offset, n);
  return n;
}

FileBytes::FileBytes(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

FileBytes::~FileBytes() {
  if (file_) std::fclose(file_);
}

size_t FileBytes::readAt(uint64_t offset, uint8_t* out, size_t length) const {
  // An offset the C library cannot seek to lies outside every image this system loads.
  if (!file_ || offset > static_cast<uint64_t>(LONG_MAX) || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
    return 0;
  return std::fread(out, 1, length, file_);
}

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

// Offsets within the headers, counted from the places named.
constexpr uint32_t kNewHeaderPointer = 0x3C;    // in the "MZ" header
constexpr uint32_t kCoffHeaderSize = 20;        // after "PE\0\0"
constexpr uint32_t kOptionalSizeField = 16;     // in the COFF header
constexpr uint32_t kSizeOfHeadersField = 60;    // in the optional header, both forms
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSectionEntrySize = 40;
constexpr uint32_t kDescriptorSize = 20;
constexpr uint32_t kDescriptorNameField = 12;
constexpr uint32_t kImportDirectory = 1;

struct Section {
  uint32_t virtualAddress, extent, fileBacked, fileOffset;
};

// Where the bytes at an address of the loaded image come from: `fileBytes` bytes of the file at
// `fileOffset`, then `zeroBytes` that the loader fills with zeros (a section larger in memory).
struct Span {
  uint64_t fileOffset = 0;
  uint64_t fileBytes = 0;
  uint64_t zeroBytes = 0;
};

class Image {
 public:
  explicit Image(const ImageBytes& bytes) : bytes_(bytes) {}

  bool read(uint64_t offset, uint8_t* out, size_t length) const { return bytes_.readAt(offset, out, length) == length; }

  ImageFault readHeaders(ImageImports& result) {
    uint8_t dos[kNewHeaderPointer + 4];
    if (!read(0, dos, 2) || dos[0] != 'M' || dos[1] != 'Z') return ImageFault::NotAnImage;
    if (!read(0, dos, sizeof dos)) return ImageFault::NoPeHeader;
    const uint64_t peHeader = u32(dos + kNewHeaderPointer);
    uint8_t coff[4 + kCoffHeaderSize];
    if (!read(peHeader, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return ImageFault::NoPeHeader;
    result.machine = u16(coff + 4);
    const uint32_t sectionCount = u16(coff + 4 + 2);
    const uint32_t optionalSize = u16(coff + 4 + kOptionalSizeField);
    const uint64_t optional = peHeader + sizeof coff;

    uint8_t header[0xF0] = {};  // the largest optional header with its sixteen directories
    const size_t taken = std::min<size_t>(optionalSize, sizeof header);
    if (optionalSize < 2 || !read(optional, header, taken)) return ImageFault::DamagedHeader;
    const uint16_t magic = u16(header);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) return ImageFault::DamagedHeader;
    const uint32_t countField = magic == kMagicPe32 ? 92 : 108;
    if (taken < kSizeOfHeadersField + 4 || taken < countField + 4) return ImageFault::DamagedHeader;
    sizeOfHeaders_ = u32(header + kSizeOfHeadersField);
    const uint32_t directories = countField + 4;
    const uint32_t importEntry = directories + 8 * kImportDirectory;
    if (u32(header + countField) > kImportDirectory && taken >= importEntry + 8) importRva_ = u32(header + importEntry);

    const uint64_t table = optional + optionalSize;
    for (uint32_t i = 0; i < sectionCount; ++i) {
      uint8_t entry[kSectionEntrySize];
      if (!read(table + uint64_t{i} * kSectionEntrySize, entry, sizeof entry)) return ImageFault::DamagedHeader;
      const uint32_t virtualSize = u32(entry + 8), rawSize = u32(entry + 16);
      const uint32_t extent = virtualSize != 0 ? virtualSize : rawSize;
      sections_.push_back({u32(entry + 12), extent, std::min(rawSize, extent), u32(entry + 20)});
    }
    return ImageFault::None;
  }

  uint32_t importRva() const { return importRva_; }

  // The span of an image address, within one section (or the headers); none outside them.
  std::optional<Span> map(uint32_t rva) const {
    for (const Section& s : sections_) {
      if (rva < s.virtualAddress || rva - s.virtualAddress >= s.extent) continue;
      const uint64_t into = rva - s.virtualAddress;
      Span span;
      span.fileOffset = uint64_t{s.fileOffset} + into;
      span.fileBytes = into < s.fileBacked ? s.fileBacked - into : 0;
      span.zeroBytes = s.extent - into - span.fileBytes;
      return span;
    }
    if (rva < sizeOfHeaders_) return Span{rva, sizeOfHeaders_ - uint64_t{rva}, 0};
    return std::nullopt;
  }

  // `length` bytes of the loaded image at `rva`, as the loader would see them; false when they
  // are not all within one section or the file is shorter than its headers say.
  bool readMapped(uint32_t rva, uint8_t* out, size_t length) const {
    std::optional<Span> span = map(rva);
    if (!span || span->fileBytes + span->zeroBytes < length) return false;
    const size_t fromFile = static_cast<size_t>(std::min<uint64_t>(length, span->fileBytes));
    if (fromFile && !read(span->fileOffset, out, fromFile)) return false;
    std::memset(out + fromFile, 0, length - fromFile);
    return true;
  }

  // The NUL-ended name at `rva`; false when it is empty, unended or outside the image.
  bool readName(uint32_t rva, std::string& name) const {
    std::optional<Span> span = map(rva);
    if (!span) return false;
    uint8_t text[kLongestDllName + 1];
    const size_t length = static_cast<size_t>(std::min<uint64_t>(sizeof text, span->fileBytes + span->zeroBytes));
    if (!readMapped(rva, text, length)) return false;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(text, 0, length));
    if (!end || end == text) return false;
    name.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(end - text));
    return true;
  }

 private:
  const ImageBytes& bytes_;
  std::vector<Section> sections_;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t importRva_ = 0;
};

// A table the loader would refuse: none of its names count.
ImageImports damagedTable(ImageImports& result) {
  result.fault = ImageFault::DamagedImportTable;
  result.dlls.clear();
  return result;
}

}  // namespace

ImageImports readImports(const ImageBytes& bytes) {
  ImageImports result;
  Image image(bytes);
  result.fault = image.readHeaders(result);
  if (result.fault != ImageFault::None || image.importRva() == 0) return result;
  for (uint64_t i = 0;; ++i) {
    const uint64_t rva = image.importRva() + i * kDescriptorSize;
    uint8_t descriptor[kDescriptorSize];
    if (rva > 0xFFFFFFFFu || !image.readMapped(static_cast<uint32_t>(rva), descriptor, sizeof descriptor))
      return damagedTable(result);
    const uint32_t nameRva = u32(descriptor + kDescriptorNameField);
    if (nameRva == 0) return result;
    std::string name;
    if (result.dlls.size() == kMostImportedDlls || !image.readName(nameRva, name)) return damagedTable(result);
    result.dlls.push_back(std::move(name));
  }
}

std::string machineName(uint16_t machine) {
  switch (machine) {
    case kMachineI386: return "x86";
    case kMachineAmd64: return "x64";
    case kMachineArm64: return "ARM64";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "machine 0x%04X", machine);
  return hex;
}

const char* faultText(ImageFault fault) {
  switch (fault) {
    case ImageFault::None: return "is a Windows program";
    case ImageFault::Unreadable: return "cannot be read";
    case ImageFault::NotAnImage: return "is not a Windows program (no \"MZ\" header: a script or other text)";
    case ImageFault::NoPeHeader: return "is not a Windows program of this system (an \"MZ\" header without a \"PE\" header)";
    case ImageFault::DamagedHeader: return "is damaged: its headers are cut short or contradict themselves";
    case ImageFault::DamagedImportTable: return "is damaged: its import table lies outside the file or a DLL name is unended";
  }
  return "";
}

}  // namespace pe
