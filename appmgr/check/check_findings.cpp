/*
 * Judges each application of a loaded table by its program, its process counts and its endpoint,
 * and keeps every problem as a finding with a severity, the application's name, a text, a detail
 * and a fix. The three check functions only add to the list they are handed, and printing and the
 * error test read that same list afterwards. A single application is judged by its program and
 * counts alone; the endpoint check needs the whole table, since pools can collide with each other.
 * The checks ask the running system about files, DLLs, ports and processes, so the findings hold
 * for the machine and moment of the check.
 */
#include "appmgr/check/check_findings.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/check/config_rules.h"
#include "appmgr/check/dll_search.h"
#include "appmgr/pool_rules.h"
#include "base/ascii.h"
#include "os_win32/bind_path.h"
#include "os_win32/file_checks.h"
#include "os_win32/port_probe.h"
#include "os_win32/system_folders.h"

namespace check {

// Keeps each printed text on its own line, whatever a configured value contains. A byte such as
// 0x1b comes out as the four characters \x1b. Backslashes and bytes from 0x7f up pass unchanged,
// so the result is for reading and cannot be turned back into the original.
std::string controlsEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape takes four characters and a terminator. The casts to unsigned char matter where
      // char is signed: without the one in the test above, bytes from 0x80 up would be negative,
      // count as below 0x20 and break UTF-8 text into escapes.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else out += c;
  }
  return out;
}

// ---- The list -----------------------------------------------------------------------------------

bool FindingList::hasErrors() const {
  // Warnings and notes do not count: a list holding only those has no errors.
  for (const Finding& f : findings_)
    if (f.severity == Severity::Error) return true;
  return false;
}

namespace {

size_t countOf(const std::vector<Finding>& findings, Severity severity) {
  size_t n = 0;
  for (const Finding& f : findings) n += f.severity == severity;
  return n;
}

// The plural is a plain "s" for every number but one: 0 gives "no errors", 1 gives "1 error", 2
// gives "2 errors".
std::string counted(size_t n, const char* what) {
  return (n == 0 ? std::string("no") : std::to_string(n)) + " " + what + (n == 1 ? "" : "s");
}

// An empty group prints nothing, not even its heading. Within a group the findings keep the order
// in which the checks added them.
void printGroup(const std::vector<Finding>& findings, Severity severity, const char* heading) {
  size_t n = countOf(findings, severity);
  if (n == 0) return;
  std::printf("%s (%zu)\n", heading, n);
  for (const Finding& f : findings) {
    if (f.severity != severity) continue;
    // The colon goes away with an empty subject, so that such a line starts with its text.
    std::printf("  %s%s%s\n", f.subject.c_str(), f.subject.empty() ? "" : ": ", controlsEscaped(f.text).c_str());
    if (!f.detail.empty()) std::printf("    %s\n", controlsEscaped(f.detail).c_str());
    if (!f.fix.empty()) std::printf("    fix: %s\n", controlsEscaped(f.fix).c_str());
  }
}

}  // namespace

// The result line comes last and even when no group was printed. It leaves notes out: one warning
// and three notes end in "Result: no errors, 1 warning".
void FindingList::print() const {
  printGroup(findings_, Severity::Error, "Errors");
  printGroup(findings_, Severity::Warning, "Warnings");
  printGroup(findings_, Severity::Note, "Notes");
  std::printf("Result: %s, %s\n", counted(countOf(findings_, Severity::Error), "error").c_str(),
              counted(countOf(findings_, Severity::Warning), "warning").c_str());
}

namespace {

// The fix comes before the detail here, because most errors have no detail, while Finding stores
// the detail first. Both are strings, so a swapped pair would compile and print under the wrong
// label.
Finding error(const Application& a, std::string text, std::string fix, std::string detail = "") {
  return {Severity::Error, a.name, std::move(text), std::move(detail), std::move(fix)};
}

Finding warning(const Application& a, std::string text, std::string fix) {
  return {Severity::Warning, a.name, std::move(text), "", std::move(fix)};
}

// An empty bind path marks a template. A per-script instance has an empty name instead, and its
// digest as bind path (makeInstance).
bool isTemplate(const Application& a) { return a.bindPath[0] == '\0'; }

// A pool whose TCP endpoint names another machine: nothing listens or starts here.
bool connectsElsewhere(const Application& a) {
  return !isTemplate(a) && transport::IsTcpBindPath(a.bindPath) && !transport::IsListenHostAllowed(a.bindPath);
}

// The size test must come first: with a text shorter than the ending, the subtraction would wrap
// around and substr would throw.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && base::equalIgnoringAsciiCase(text.substr(text.size() - end.size()), end);
}

// The system runs a batch file through its command interpreter: it has no import table.
bool isBatchFile(std::string_view path) { return endsWith(path, ".bat") || endsWith(path, ".cmd"); }

// ---- The program and its DLLs -------------------------------------------------------------------

class SystemFiles : public pe::FileLookup {
 public:
  bool isFile(const std::string& path) const override { return os::isExistingFile(path.c_str()); }
  // A file that cannot be opened is returned as a fault of its own, not as an image without
  // imports, which would pass for a program that needs no DLL.
  pe::ImageImports importsOf(const std::string& path) const override {
    pe::FileBytes bytes(path);
    if (!bytes.isOpen()) {
      pe::ImageImports unreadable;
      unreadable.fault = pe::ImageFault::Unreadable;
      return unreadable;
    }
    return pe::readImports(bytes);
  }
};

// PATH of an environment block, as the started process will have it.
std::string pathOf(const char* block) {
  // The block is a run of terminated strings closed by an empty one, so each step skips a string
  // and its terminator. Letter case is ignored because Windows commonly spells the name "Path".
  // The first match wins, and a null block or one without PATH gives an empty text.
  for (const char* entry = block; entry && *entry; entry += std::strlen(entry) + 1)
    if (base::startsWithIgnoringAsciiCase(entry, "PATH=")) return entry + 5;
  return "";
}

// The folders in search order, each once.
std::string listed(const std::vector<pe::SearchFolder>& folders) {
  std::string text;
  std::vector<std::string_view> shown;
  for (const pe::SearchFolder& folder : folders) {
    bool again = false;
    // Paths are compared as text, ignoring ASCII case only: two spellings of one folder that
    // differ otherwise are both listed. The views point into `folders`, which outlives them.
    for (std::string_view earlier : shown) again = again || base::equalIgnoringAsciiCase(earlier, folder.path);
    if (folder.path.empty() || again) continue;
    shown.push_back(folder.path);
    text += (text.empty() ? "" : "; ") + folder.path;
  }
  return text;
}

// "it imports a.dll, which imports b.dll": the way from the program to the DLL at fault.
std::string importWay(const pe::LoadFault& fault) {
  // The chain holds the DLLs between the program and the one at fault, in import order. It is
  // empty when the program itself imports that DLL, and the text is then just "it imports b.dll".
  std::string text = "it imports ";
  for (const std::string& dll : fault.chain) text += dll + ", which imports ";
  return text + fault.dll;
}

Finding loadFinding(const Application& a, const pe::LoadFault& fault, const pe::LoadReport& report,
                    const std::vector<pe::SearchFolder>& folders) {
  const std::string cannot = std::string(a.appPath) + " cannot start: " + importWay(fault);
  // `folders` must not be empty, and its first entry is taken as the program's own folder.
  const std::string beside = " beside the program (in " + folders.front().path + ")";
  switch (fault.kind) {
    case pe::LoadFault::Missing:
      return error(a, cannot + ", found in none of the folders searched",
                   "put " + fault.dll + beside + " or in a folder of its PATH", "searched: " + listed(folders));
    case pe::LoadFault::OtherMachine:
      return error(a,
                   cannot + ", and the one found, " + fault.path + ", is built for " + pe::machineName(fault.machine) +
                       ", the program for " + pe::machineName(report.machine),
                   "put the " + pe::machineName(report.machine) + " build of " + fault.dll + beside);
    case pe::LoadFault::Damaged: break;
  }
  // Reached for a damaged DLL, and for any kind the switch does not name, so every fault yields a
  // finding.
  return error(a, cannot + ", and the one found, " + fault.path + ", " + pe::faultText(fault.fault),
               "replace " + fault.path + " with a working copy");
}

// The program's path comes from `a`, which also names the findings, but PATH comes from the
// environment of `startsAs`: the check's own PATH may differ from the one the processes get.
void checkImports(const Application& a, Application& startsAs, FindingList& findings) {
  // The current folder is the check's own: it stands for the server's, which the processes inherit
  // (serve.sh runs the check and the server from the same folder).
  os::SystemFolders system = os::loaderSystemFolders();
  pe::LoaderFolders where{system.system, system.system16, system.windows, system.current,
                          pathOf(startsAs.environment.block())};
  std::vector<pe::SearchFolder> folders = pe::searchFolders(a.appPath, where);
  pe::LoadReport report = pe::checkLoad(a.appPath, folders, SystemFiles());
  if (report.programFault != pe::ImageFault::None) {
    findings.add(error(a, std::string("AppPath ") + a.appPath + " " + pe::faultText(report.programFault),
                       report.programFault == pe::ImageFault::Unreadable
                           ? "set AppPath to the program's file (not a folder), readable by the server's account"
                           : "set AppPath to the program's .exe (for a script, the interpreter's; the script goes in Args)"));
    // Without a usable program image there are no imports to follow, so the DLL findings below
    // would have no basis.
    return;
  }
  for (const pe::LoadFault& fault : report.faults) findings.add(loadFinding(a, fault, report, folders));
}

// Does a trial build of the command line into a buffer of the limit's size and stays silent when
// it fits.
void checkCommandLine(const Application& a, const Application& startsAs, FindingList& findings) {
  // The size is that of appPath, 260 bytes: 259 characters and the terminator, the number both
  // messages give. A change of that array has to be carried into their texts.
  char line[sizeof a.appPath];
  if (buildCommandLine(startsAs.appPath, startsAs.args, startsAs.argsIsScriptPath, line, sizeof line)) return;
  // Built again without the limit, for its length.
  std::vector<char> unlimited(4 * sizeof a.appPath);
  // The larger buffer has 1040 bytes, while path and arguments have at most 259 characters each.
  // Should this build fail too, the message goes without a length.
  const bool built =
      buildCommandLine(startsAs.appPath, startsAs.args, startsAs.argsIsScriptPath, unlimited.data(), unlimited.size());
  const std::string length = built ? " (it has " + std::to_string(std::strlen(unlimited.data())) + ")" : "";
  if (isTemplate(a))
    findings.add(error(a,
                       "the command line of each instance (AppPath, a blank and the quoted script path) does not fit "
                       "in 259 characters" + length + ": no instance starts",
                       "move the program to a shorter path"));
  else
    findings.add(error(a, "its command line does not fit in 259 characters" + length + ": no process starts",
                       "shorten AppPath or Args (a program in a shorter path, fewer arguments)"));
}

}  // namespace

// The findings carry the name of `application`, while command line and environment are taken from
// `startsAs`. The steps run from the basic to the particular, and each early return spares the
// user findings that would follow from the first one or do not matter for the pool.
void checkProgram(const Application& application, Application& startsAs, FindingList& findings) {
  if (connectsElsewhere(application)) return;
  const Application& a = application;
  if (!isExecutablePresent(a)) {
    findings.add(error(a,
                       std::string("AppPath ") + a.appPath + " does not exist: no process starts (\"" + a.appPath +
                           " is not executable\" at every start) and its requests fail",
                       "set AppPath to the program's full path"));
    return;
  }
  // A pool without StartServers starts no process (a server started by other means serves its
  // endpoint): its AppPath only has to exist.
  if (a.startServers == 0) return;
  // A batch file skips the import check only; its command line is still held to the limit.
  if (!isBatchFile(a.appPath)) checkImports(a, startsAs, findings);
  checkCommandLine(a, startsAs, findings);
}

// Compares the `value` of each count but quotes its `shown` text. StartServers 5 with MaxServers 3
// warns that no more than 3 processes run; equal counts pass.
void checkCounts(const Application& a, const CountText& startServers, const CountText& maxServers,
                 FindingList& findings) {
  if (maxServers.value >= startServers.value) return;
  // A template's counts are copied into each instance (makeInstance), so the limit holds for every
  // script separately and not for all of them together.
  const std::string pool = isTemplate(a) ? "each instance's pool" : "the pool";
  findings.add(warning(a,
                       "MaxServers " + maxServers.shown + " is below StartServers " + startServers.shown + ": " + pool +
                           " never runs more than " + std::to_string(maxServers.value) +
                           (maxServers.value == 1 ? " process" : " processes"),
                       "raise MaxServers to " + std::to_string(startServers.value) + " or more, or lower StartServers to " +
                           std::to_string(maxServers.value)));
}

// ---- Endpoints ----------------------------------------------------------------------------------

namespace {

std::string endpointText(const Application& a) {
  // Port 0 stands for a bind path that is no TCP endpoint, and the pipe name is shown instead.
  uint16_t port = transport::ParseBindPort(a.bindPath);
  return port != 0 ? "TCP port " + std::to_string(port) : transport::BuildPipeName(a.bindPath);
}

// The finding goes to the later pool, which is the one asked to move. With the same program it is
// a warning, as requests still reach the right code; with another program it is an error, as the
// wrong one may answer.
Finding sharedFinding(const Application& first, const Application& later, bool sameProgram) {
  std::string where = "listens on " + endpointText(later) + ", as " + first.name + " does";
  // Both bind paths are quoted when their texts differ, even in letter case alone, since the
  // reader could not otherwise tell why they meet at one endpoint.
  if (std::strcmp(first.bindPath, later.bindPath) != 0)
    where += std::string(" (BindPath ") + later.bindPath + ", " + first.name + "'s " + first.bindPath + ")";
  const std::string fix = std::string("give ") + later.name + " a BindPath of its own";
  const bool tcp = transport::IsTcpBindPath(later.bindPath);
  const std::string onlyFirst = std::string("only ") + first.name + "'s process can listen";
  if (sameProgram)
    return warning(later,
                   where + ", with the same program: " +
                       (tcp ? onlyFirst + ", every start of " + later.name + "'s reports \"Could not get ipc\""
                            : std::string("the processes of both pools take the requests of both")) +
                       ", and only " + first.name + "'s counts grow the pool",
                   fix + " if it should have a pool of its own");
  return error(later,
               where + ", with another program: " +
                   (tcp ? onlyFirst + ", so " + first.name + "'s program answers " + later.name + "'s requests"
                        : std::string("a request for either may be answered by the other's program")),
               fix);
}

std::string holderText(const os::PortProbe& probe) {
  // The system may give a process id without a name, or neither, and each case has its own
  // wording.
  return probe.holderId == 0 ? "which process holds it, the system does not say"
                             : "held by " + (probe.holderName.empty() ? std::string("a process") : probe.holderName) +
                                   " (process " + std::to_string(probe.holderId) + ")";
}

// The file name of a path, after its last "\\" or "/".
std::string_view fileNameOf(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The port's holder is the pool's own program: a server of this configuration runs it. Where the
// system does not say who holds a port, a running process of the pool's program stands for it.
bool heldByOwnProgram(const Application& a, os::PortProbe& probe) {
  const std::string program(fileNameOf(a.appPath));
  // A known holder settles the question by its file name alone; the search for a running process
  // is only for an unknown one.
  if (probe.holderId != 0) return base::equalIgnoringAsciiCase(program, probe.holderName);
  // This overwrites the caller's probe with a guess. When no such process runs, the id is 0 again
  // and the probe is as it was.
  probe.holderId = os::processRunning(program);
  if (probe.holderId == 0) return false;
  probe.holderName = program;
  return true;
}

Finding note(const Application& a, std::string text) { return {Severity::Note, a.name, std::move(text), "", ""}; }

// A pool with StartServers 0 connects to a server started by other means, which should hold the port.
Finding otherMeansPortFinding(const Application& a, uint16_t port, const os::PortProbe& probe) {
  const std::string number = std::to_string(port);
  // Either state of the port gives a note and no error, because the module itself does not need to
  // listen there.
  if (probe.free)
    return note(a, "nothing listens on TCP port " + number + " now: with StartServers 0 the module starts no " +
                       "process, and its requests fail until the server started by other means listens there");
  return note(a, "TCP port " + number + " is in use (" + holderText(probe) +
                     "): with StartServers 0 that is the server started by other means, as expected");
}

Finding takenPortFinding(const Application& a, uint16_t port, os::PortProbe probe) {
  const std::string number = std::to_string(port);
  const std::string why = probe.inUse ? "in use" : "refused (error " + std::to_string(probe.error) + ")";
  // Has to be read before heldByOwnProgram, which may fill in an id the system never gave. The
  // note then says that the program runs, and does not claim that it holds the port.
  const bool known = probe.holderId != 0;
  if (heldByOwnProgram(a, probe)) {
    const std::string process = probe.holderName + " (process " + std::to_string(probe.holderId) + ")";
    return note(a, "TCP port " + number + (known ? " is held by " + process + ", this pool's own program"
                                                 : " is " + why + ", and " + process + ", this pool's own program, runs") +
                       ": a server of this configuration runs now (a second one would find the port in use)");
  }
  // The probe still holds just what the system reported, since heldByOwnProgram changes it for
  // good only when it returns true.
  const std::string holder = holderText(probe);
  return error(a,
               "TCP port " + number + " is " + why + ": the pool's process cannot listen on it, so the pool is failed " +
                   "(\"Could not get ipc\" once per crash-loop wait): nothing is sent to whatever holds the port, and " +
                   "its requests get 503",
               "stop the program that holds port " + number + ", or give BindPath a free port", holder);
}

}  // namespace

void checkEndpoints(const std::vector<Application*>& table, FindingList& findings) {
  std::vector<const Application*> pools;
  std::vector<PoolProgram> programs;
  for (const Application* a : table)
    if (!isTemplate(*a)) {
      // Both vectors grow together, so one index means the same pool in each, and the indexes from
      // sharedEndpoints can be used on `pools`.
      pools.push_back(a);
      programs.push_back({a->bindPath, a->appPath, a->args});
    }
  std::set<size_t> sharing;
  for (const SharedEndpoint& s : sharedEndpoints(programs)) {
    findings.add(sharedFinding(*pools[s.first], *pools[s.second], s.sameProgram));
    // Only the later pool of a pair is left out of the probing. For the pair 0 and 2, the port is
    // asked for once, on behalf of pool 0.
    sharing.insert(s.second);
  }
  // A port is asked for once, for the first pool on it: the others are told of above. A pool that
  // starts no process (StartServers 0) connects to a program started by other means, which holds it.
  for (size_t i = 0; i < pools.size(); ++i) {
    const Application& a = *pools[i];
    uint16_t port = transport::ParseBindPort(a.bindPath);
    // Passes over pipes, endpoints on other machines, whose ports cannot be tried here, and pools
    // already reported as sharing.
    if (port == 0 || !transport::IsListenHostAllowed(a.bindPath) || sharing.count(i)) continue;
    // The probe is told whether the pool listens on all addresses, so that it tries the port with
    // the same reach as the pool's process would.
    os::PortProbe probe = os::probeTcpListen(port, transport::ListensOnAllAddresses(a.bindPath));
    if (a.startServers == 0)
      findings.add(otherMeansPortFinding(a, port, probe));
    else if (!probe.free)
      findings.add(takenPortFinding(a, port, probe));
  }
}

}  // namespace check
