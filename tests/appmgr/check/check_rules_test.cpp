// The check's platform-free rules: the import table reader on images built byte by byte, the walk
// over a program's DLLs on a table of files, and which pools share an endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appmgr/check/config_rules.h"
#include "appmgr/check/dll_search.h"
#include "appmgr/check/pe_imports.h"
#include "base/ascii.h"
#include "tests/appmgr/check/image_builder.h"

namespace {

using pe::ImageFault;
using checktest::buildImage;
using checktest::ImageLayout;
using checktest::kSectionFileOffset;
using checktest::put16;
using checktest::put32;

// ---- Images -------------------------------------------------------------------------------------

pe::ImageImports read(const std::string& bytes) {
  pe::MemoryBytes image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return pe::readImports(image);
}

ImageLayout with(void (*change)(ImageLayout&)) {
  ImageLayout layout;
  change(layout);
  return layout;
}

TEST(PeImports, Images) {
  const std::vector<std::string> both = {"KERNEL32.dll", "fastcgi.dll"};
  struct Case {
    int line;
    std::string bytes;
    ImageFault fault;
    std::vector<std::string> dlls;
    uint16_t machine = 0;
  };
  std::string badSignature = buildImage({});
  badSignature[0x41] = 'X';
  std::string badMagic = buildImage({});
  put16(badMagic, 0x58, 0x107);
  std::string farHeader = buildImage({});
  put32(farHeader, 0x3C, 0x7FFFFFF0);
  std::string manySections = buildImage({});
  put16(manySections, 0x46, 40);  // a section table that runs past the file
  const Case cases[] = {
      {__LINE__, buildImage({}), ImageFault::None, both, pe::kMachineI386},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.plus = true; })), ImageFault::None, both, pe::kMachineAmd64},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.dlls = {}; })), ImageFault::None, {}, pe::kMachineI386},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.importRva = 0; })), ImageFault::None, {}, pe::kMachineI386},
      // The last descriptor in the part of the section that only memory holds: zeros, the end.
      {__LINE__, buildImage(with([](ImageLayout& s) { s.dropTerminator = true, s.virtualSize = 0x1000; })),
       ImageFault::None, both, pe::kMachineI386},
      // Not programs.
      {__LINE__, "", ImageFault::NotAnImage, {}},
      {__LINE__, "#!/bin/sh\necho hello\n", ImageFault::NotAnImage, {}},
      {__LINE__, "MZ", ImageFault::NoPeHeader, {}},
      {__LINE__, buildImage({}).substr(0, 0x40), ImageFault::NoPeHeader, {}},
      {__LINE__, badSignature, ImageFault::NoPeHeader, {}},
      {__LINE__, farHeader, ImageFault::NoPeHeader, {}},
      // Damaged headers.
      {__LINE__, buildImage({}).substr(0, 0x60), ImageFault::DamagedHeader, {}},
      {__LINE__, badMagic, ImageFault::DamagedHeader, {}},
      {__LINE__, manySections, ImageFault::DamagedHeader, {}},
      // Damaged import tables: outside every section, a section that ends without the terminating
      // descriptor or inside a name, a file shorter than its sections.
      {__LINE__, buildImage(with([](ImageLayout& s) { s.importRva = 0x9000; })), ImageFault::DamagedImportTable, {}},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.dropTerminator = true; })), ImageFault::DamagedImportTable, {}},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.endLastNameUnended = true; })), ImageFault::DamagedImportTable, {}},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.cutTo = kSectionFileOffset + 30; })), ImageFault::DamagedImportTable, {}},
      {__LINE__, buildImage(with([](ImageLayout& s) { s.dlls = {"a.dll", ""}; })), ImageFault::DamagedImportTable, {}},
  };
  for (const Case& c : cases) {
    pe::ImageImports got = read(c.bytes);
    EXPECT_EQ(got.fault, c.fault) << "line " << c.line;
    EXPECT_EQ(got.dlls, c.dlls) << "line " << c.line;
    if (c.fault == ImageFault::None) {
      EXPECT_EQ(got.machine, c.machine) << "line " << c.line;
    }
  }
}

// A name that fills the longest room is read; one character more has no end within it.
TEST(PeImports, NameLengthLimit) {
  std::string longest(pe::kLongestDllName, 'a');
  EXPECT_EQ(read(buildImage(with([](ImageLayout& s) { s.dlls = {std::string(pe::kLongestDllName, 'a')}; }))).dlls,
            std::vector<std::string>{longest});
  EXPECT_EQ(read(buildImage(with([](ImageLayout& s) { s.dlls = {std::string(pe::kLongestDllName + 1, 'a')}; }))).fault,
            ImageFault::DamagedImportTable);
}

// A table that never ends is given up after the most descriptors read.
TEST(PeImports, DescriptorLimit) {
  ImageLayout layout;
  layout.dlls.assign(pe::kMostImportedDlls, "a.dll");
  EXPECT_EQ(read(buildImage(layout)).dlls.size(), pe::kMostImportedDlls);
  layout.dlls.push_back("a.dll");
  EXPECT_EQ(read(buildImage(layout)).fault, ImageFault::DamagedImportTable);
}

// ---- Paths --------------------------------------------------------------------------------------

TEST(DllSearch, Paths) {
  EXPECT_EQ(pe::folderOf("C:\\apps\\app.exe"), "C:\\apps");
  EXPECT_EQ(pe::folderOf("C:\\app.exe"), "C:\\");
  EXPECT_EQ(pe::folderOf("app.exe"), "");
  EXPECT_EQ(pe::folderOf("Z:/tmp/x/app.exe"), "Z:/tmp/x");
  EXPECT_EQ(pe::joinPath("C:\\", "a.dll"), "C:\\a.dll");
  EXPECT_EQ(pe::joinPath("C:\\x", "a.dll"), "C:\\x\\a.dll");
  EXPECT_EQ(pe::pathFolders("C:\\a;;\"C:\\b c\" ; C:\\d;"), (std::vector<std::string>{"C:\\a", "C:\\b c", "C:\\d"}));
  EXPECT_EQ(pe::pathFolders(""), std::vector<std::string>{});
  EXPECT_TRUE(pe::isApiSetName("api-ms-win-crt-runtime-l1-1-0.dll"));
  EXPECT_TRUE(pe::isApiSetName("EXT-MS-win-x.dll"));
  EXPECT_FALSE(pe::isApiSetName("apims.dll"));
}

TEST(DllSearch, FolderOrder) {
  pe::LoaderFolders where{"C:\\windows\\system32", "C:\\windows\\System", "C:\\windows", "D:\\cwd", "E:\\p1;E:\\p2"};
  std::vector<pe::SearchFolder> folders = pe::searchFolders("C:\\app\\a.exe", where);
  std::vector<std::string> paths;
  std::vector<bool> system;
  for (const pe::SearchFolder& f : folders) paths.push_back(f.path), system.push_back(f.system);
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\app", "C:\\windows\\system32", "C:\\windows\\System", "C:\\windows",
                                             "D:\\cwd", "E:\\p1", "E:\\p2"}));
  EXPECT_EQ(system, (std::vector<bool>{false, true, true, true, false, false, false}));
  // A program named without a folder is looked for in the current folder, and so are its DLLs.
  EXPECT_EQ(pe::searchFolders("a.exe", where).front().path, "D:\\cwd");
}

// ---- The walk over a program's DLLs ---------------------------------------------------------------

class FileTable : public pe::FileLookup {
 public:
  // `path` -> its imports (a DLL or program of that machine, importing those names).
  FileTable& image(const std::string& path, std::vector<std::string> dlls, uint16_t machine = pe::kMachineI386) {
    pe::ImageImports imports;
    imports.machine = machine;
    imports.dlls = std::move(dlls);
    files_[key(path)] = imports;
    return *this;
  }
  FileTable& damaged(const std::string& path, ImageFault fault) {
    pe::ImageImports imports;
    imports.fault = fault;
    files_[key(path)] = imports;
    return *this;
  }
  bool isFile(const std::string& path) const override { return files_.count(key(path)) != 0; }
  pe::ImageImports importsOf(const std::string& path) const override {
    auto found = files_.find(key(path));
    if (found != files_.end()) return found->second;
    pe::ImageImports none;
    none.fault = ImageFault::Unreadable;
    return none;
  }

 private:
  // The file system ignores case, as the system's does.
  static std::string key(const std::string& path) {
    std::string k = path;
    for (char& c : k) c = base::asciiLower(c);
    return k;
  }
  std::map<std::string, pe::ImageImports> files_;
};

const char* const kProgram = "C:\\app\\a.exe";

std::vector<pe::SearchFolder> folders() {
  return pe::searchFolders(kProgram, {"C:\\sys", "C:\\sys16", "C:\\win", "C:\\cwd", "C:\\path1;C:\\path2"});
}

// "dll<-via<-..." for each fault: what is at fault and the way to it.
std::vector<std::string> faultsOf(const pe::LoadReport& report) {
  std::vector<std::string> out;
  for (const pe::LoadFault& f : report.faults) {
    std::string text = f.kind == pe::LoadFault::Missing        ? "missing "
                       : f.kind == pe::LoadFault::OtherMachine ? "machine " + pe::machineName(f.machine) + " "
                                                               : "damaged ";
    text += f.dll;
    for (auto it = f.chain.rbegin(); it != f.chain.rend(); ++it) text += "<-" + *it;
    if (!f.path.empty()) text += " at " + f.path;
    out.push_back(text);
  }
  return out;
}

TEST(DllSearch, Walk) {
  struct Case {
    int line;
    FileTable files;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {__LINE__, FileTable().image(kProgram, {"KERNEL32.dll", "msvcrt.dll"}).image("C:\\sys\\kernel32.dll", {})
                     .image("C:\\win\\msvcrt.dll", {}),
       {}},
      {__LINE__, FileTable().image(kProgram, {"KERNEL32.dll", "fastcgi.dll"}).image("C:\\sys\\kernel32.dll", {}),
       {"missing fastcgi.dll"}},
      // Found beside the program, its own import found nowhere.
      {__LINE__, FileTable().image(kProgram, {"fastcgi.dll"}).image("C:\\app\\fastcgi.dll", {"ns-httpd40.dll"}),
       {"missing ns-httpd40.dll<-fastcgi.dll"}},
      // Found in the current folder and on PATH, followed from there.
      {__LINE__, FileTable().image(kProgram, {"a.dll"}).image("C:\\cwd\\a.dll", {"b.dll"}).image("C:\\path2\\b.dll", {"c.dll"}),
       {"missing c.dll<-b.dll<-a.dll"}},
      // The program's folder before PATH: the copy there is the one loaded, and its imports count.
      {__LINE__, FileTable().image(kProgram, {"a.dll"}).image("C:\\app\\a.dll", {"x.dll"}).image("C:\\path1\\a.dll", {}),
       {"missing x.dll<-a.dll"}},
      // What a system folder holds is the system's: not followed.
      {__LINE__, FileTable().image(kProgram, {"user32.dll"}).image("C:\\sys16\\user32.dll", {"nowhere.dll"}), {}},
      // API sets are no files; a name asked for twice, in any case, is looked for once.
      {__LINE__, FileTable().image(kProgram, {"api-ms-win-crt-runtime-l1-1-0.dll", "x.dll", "X.DLL"}), {"missing x.dll"}},
      {__LINE__, FileTable().image(kProgram, {"a.dll", "b.dll"}).image("C:\\app\\a.dll", {"b.dll"}), {"missing b.dll"}},
      // Found, but not loadable.
      {__LINE__, FileTable().image(kProgram, {"php.dll"}).image("C:\\path1\\php.dll", {}, pe::kMachineAmd64),
       {"machine x64 php.dll at C:\\path1\\php.dll"}},
      {__LINE__, FileTable().image(kProgram, {"php.dll"}).damaged("C:\\app\\php.dll", ImageFault::NotAnImage),
       {"damaged php.dll at C:\\app\\php.dll"}},
      // A cycle ends.
      {__LINE__, FileTable().image(kProgram, {"a.dll"}).image("C:\\app\\a.dll", {"b.dll"}).image("C:\\app\\b.dll", {"a.dll"}),
       {}},
  };
  for (const Case& c : cases) {
    pe::LoadReport report = pe::checkLoad(kProgram, folders(), c.files);
    EXPECT_EQ(report.programFault, ImageFault::None) << "line " << c.line;
    EXPECT_EQ(faultsOf(report), c.faults) << "line " << c.line;
  }
}

TEST(DllSearch, ProgramThatIsNoImage) {
  pe::LoadReport report = pe::checkLoad(kProgram, folders(), FileTable().damaged(kProgram, ImageFault::NotAnImage));
  EXPECT_EQ(report.programFault, ImageFault::NotAnImage);
  EXPECT_TRUE(report.faults.empty());
}

// ---- Endpoints ----------------------------------------------------------------------------------

TEST(ConfigRules, ListeningEndpoint) {
  const std::pair<const char*, std::string> cases[] = {
      {"app1", "pipe:\\\\.\\pipe\\fastcgi\\app1"}, {"APP1", "pipe:\\\\.\\pipe\\fastcgi\\app1"},
      {":9001", "tcp:9001"},                       {"localhost:9001", "tcp:9001"},
      {"localhostX:9001", "tcp:9001"},             {"web1:9001", ""},
      {"", ""},                                    {"a:0", "pipe:\\\\.\\pipe\\fastcgi\\a:0"},
  };
  for (const auto& [bindPath, endpoint] : cases) EXPECT_EQ(check::listeningEndpoint(bindPath), endpoint) << bindPath;
}

TEST(ConfigRules, SharedEndpoints) {
  using check::PoolProgram;
  std::vector<PoolProgram> pools = {
      {"p1", "C:\\a.exe", ""},         // 0
      {"P1", "c:\\A.EXE", ""},         // 1: the same pipe and program as 0
      {"p1", "C:\\b.exe", ""},         // 2: the same pipe as 0, another program
      {":9001", "C:\\a.exe", "-x"},    // 3
      {"localhost:9001", "C:\\a.exe", "-y"},  // 4: the same port as 3, other arguments
      {"web1:9001", "C:\\a.exe", "-x"},       // 5: connects elsewhere, listens nowhere
      {"p2", "C:\\a.exe", ""},         // 6
  };
  std::vector<std::string> got;
  for (const check::SharedEndpoint& s : check::sharedEndpoints(pools))
    got.push_back(std::to_string(s.first) + "-" + std::to_string(s.second) + (s.sameProgram ? " same" : " other"));
  EXPECT_EQ(got, (std::vector<std::string>{"0-1 same", "0-2 other", "3-4 other"}));
}

// ---- Value names --------------------------------------------------------------------------------

TEST(ConfigRules, NearMissOfAValueName) {
  const std::vector<std::string> known = {"AppPath", "BindPath", "Args", "StartServers", "MaxServers", "Timeout", "Filter"};
  const std::pair<const char*, std::string> cases[] = {
      {"StartServer", "StartServers"},  {"startservers2", "StartServers"}, {"Timout", "Timeout"},
      {"TimeOut", "Timeout"},           {"MaxServer", "MaxServers"},       {"AppPaht", "AppPath"},
      {"Arg", "Args"},                  {"Agrs", "Args"},                  {"BindPth", "BindPath"},
      {"ExecPath", ""},                 {"Impersonate", ""},               {"Arguments", ""},
      {"Ax", ""},                       {"", ""},                          {"Filters", "Filter"},
  };
  for (const auto& [name, nearest] : cases) EXPECT_EQ(check::nearMiss(name, known), nearest) << name;
}

}  // namespace
