// Executables as the configuration names them, of any make: the import table reader keeps to the
// file's bytes, and the walk over a program's DLLs ends whatever the tables hold. The input is the
// program; every DLL it names that is found is the same file again.
#include <cstring>
#include <string>
#include <vector>

#include "appmgr/check/dll_search.h"
#include "appmgr/check/pe_imports.h"
#include "fuzz/fuzz_check.h"

namespace {

pe::ImageImports readBytes(const std::string& bytes) {
  pe::MemoryBytes image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return pe::readImports(image);
}

// Every DLL whose name has an even length is found beside the program, and is the input again.
class SelfLookup : public pe::FileLookup {
 public:
  explicit SelfLookup(const std::string& bytes) : bytes_(bytes) {}
  bool isFile(const std::string& path) const override {
    return path.rfind("C:\\app\\", 0) == 0 && (path.size() - 7) % 2 == 0;
  }
  pe::ImageImports importsOf(const std::string&) const override { return readBytes(bytes_); }

 private:
  const std::string& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  pe::ImageImports imports = readBytes(bytes);
  FUZZ_CHECK(imports.fault == pe::ImageFault::None || imports.dlls.empty());
  FUZZ_CHECK(imports.dlls.size() <= pe::kMostImportedDlls);
  for (const std::string& dll : imports.dlls)
    FUZZ_CHECK(!dll.empty() && dll.size() <= pe::kLongestDllName && dll.find('\0') == std::string::npos);
  FUZZ_CHECK(!pe::machineName(imports.machine).empty() && pe::faultText(imports.fault)[0] != '\0');

  // A table read whole used no byte past the input: more bytes after it change nothing.
  if (imports.fault == pe::ImageFault::None) {
    pe::ImageImports longer = readBytes(bytes + std::string(64, '\x5A'));
    FUZZ_CHECK(longer.fault == pe::ImageFault::None && longer.dlls == imports.dlls && longer.machine == imports.machine);
  }

  pe::LoaderFolders where{"C:\\sys", "C:\\sys16", "C:\\win", "C:\\cwd", "C:\\p1;C:\\p2"};
  pe::LoadReport report = pe::checkLoad("C:\\app\\a.exe", pe::searchFolders("C:\\app\\a.exe", where), SelfLookup(bytes));
  FUZZ_CHECK(report.programFault == imports.fault);
  for (const pe::LoadFault& fault : report.faults) {
    FUZZ_CHECK(!fault.dll.empty());
    // Each name is looked for once, so no way to a DLL is longer than the names there are.
    FUZZ_CHECK(fault.chain.size() <= imports.dlls.size());
    FUZZ_CHECK(fault.kind == pe::LoadFault::Missing ? fault.path.empty() : !fault.path.empty());
  }
  return 0;
}
