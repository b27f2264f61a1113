// fcgicheck.exe against registry setups in a private registry: the report's lines for each setup,
// section by section (the module-wide settings, one application, the subkeys not loaded).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/manager_lifecycle.h"
#include "tests/appmgr/check/image_builder.h"
#include "tests/support/test_support.h"

namespace {

// Takes the running test's own path and cuts it at the last slash or backslash, so the result has
// no trailing separator and callers add their own. The length returned by the call is used, not a
// terminator; if the call fails, the length is 0 and the folder is an empty string.
std::string binFolder() {
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  std::string full(path, n);
  return full.substr(0, full.find_last_of("\\/"));
}

// Plays two parts: check() runs this program to get the report, and pool() stores it as the
// AppPath of applications that should raise no finding about their program. Without it beside the
// test, both would fail together.
const std::string kPresent = binFolder() + "\\fcgicheck.exe";  // an executable that exists
// The cases count on this path not existing on the machine that runs them.
const std::string kAbsent = "C:\\nowhere\\app.exe";

// A loopback listener of the test's own, on a port the system chose.
class HeldPort {
 public:
  // On any failure the constructor returns early and port_ stays empty, so an empty port() is the
  // sign that no listener is held. The default address is loopback; INADDR_ANY takes the port on
  // the machine's local IPv4 addresses.
  explicit HeldPort(u_long address = INADDR_LOOPBACK) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    socket_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // Zero-initialised, so sin_port is 0, which asks bind to pick a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    int length = sizeof a;
    // The order matters: the port is chosen by bind, so getsockname can tell it only afterwards,
    // and it overwrites the zero port in the same structure. The chain stops at the first call
    // that fails.
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(socket_.get(), 1) != 0 || ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    // The address structure holds the port in network byte order; the text is the decimal number
    // as a BindPath writes it.
    port_ = std::to_string(ntohs(a.sin_port));
  }
  // Closes the listener but leaves port_ as it is, so the number can still be read after the port
  // is let go.
  void release() { socket_.reset(); }
  const std::string& port() const { return port_; }

 private:
  // The port stays in use as long as this socket is open, which is until release() or the end of
  // the object.
  win::UniqueSocket socket_;
  std::string port_;
};

// A TCP port that nothing listened on when the test started: one the system chose, then let go.
std::string freeTcpPort() {
  // Taken on the wildcard address, since the cases use the number both as "localhost:port" and as
  // ":port".
  HeldPort held(INADDR_ANY);
  std::string port = held.port();
  held.release();
  return port;
}

// Chosen once, while the file's constants are initialised, so the number written into a case's
// registry and the number in its expected text are the same.
const std::string kFreePort = freeTcpPort();

// The exit code stays -1 when the pipe or the process could not be created. The cases expect 0, 1
// or 2, so such a run fails its test rather than passing as an empty report.
struct ProgramRun {
  int exitCode = -1;
  std::string output;  // standard output and error, CR LF made LF
};

// Runs a program to its end (bounded at 30 s), its output read by polling, so that a process it
// might have left behind holding the pipe cannot keep the test waiting.
ProgramRun runProgram(const std::string& commandLine) {
  ProgramRun run;
  // Makes both ends of the pipe inheritable. The call after CreatePipe takes the flag off the read
  // end again, so the child inherits the write end and not the end this process reads from.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueHandle readEnd, writeEnd;
  if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) return run;
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The child gets no usable standard input, so it cannot wait for input from the console the test
  // runs in.
  startup.hStdInput = INVALID_HANDLE_VALUE;
  // Output and error share one write end, so messages of both kinds come back in one string, in
  // the order they were written to the pipe.
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = writeEnd.get();
  PROCESS_INFORMATION info{};
  // CreateProcessA takes a writable buffer for the command line, hence the copy of the const
  // parameter.
  std::string line = commandLine;
  // Handle inheritance must be on (the TRUE), or the child could not use the pipe handle named in
  // the startup structure.
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    return run;
  win::UniqueHandle process(info.hProcess), thread(info.hThread);
  // This process's copy of the write end goes once the child has its own. From then on the pipe
  // breaks when the child's side is closed; the peek below then fails and leaves the count at 0,
  // the same as an empty pipe.
  writeEnd.reset();
  const ULONGLONG deadline = ::GetTickCount64() + 30000;
  for (;;) {
    DWORD available = 0;
    // Whether the process has ended is asked before the pipe is looked at. If it had ended and the
    // pipe is then empty, nothing it wrote can be missing; asked the other way round, output
    // written between the two calls could be lost.
    bool ended = ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    // ReadFile on an empty pipe would block, so it is called only when the peek has counted bytes,
    // and for no more than that count.
    if (::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(readEnd.get(), chunk.data(), available, &got, nullptr)) break;
      run.output.append(chunk.data(), got);
      // Goes round again without sleeping, so a pipe that still holds data is drained even after
      // the process has ended.
      continue;
    }
    // Reached only with nothing to read: the loop ends if the process had ended before the peek or
    // the 30 seconds are over, and otherwise waits 10 ms and looks again.
    if (ended || ::GetTickCount64() > deadline) break;
    ::Sleep(10);
  }
  // A process still running here was cut off by the deadline or by a failed read. It is ended, so
  // it does not outlive the test and keep the private registry in use.
  if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 99);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  run.exitCode = static_cast<int>(code);
  // Drops each carriage return, wherever it stands, so the expected texts need only "\n" as a line
  // end.
  std::string clean;
  for (char c : run.output)
    if (c != '\r') clean += c;
  run.output = clean;
  return run;
}

// Runs the real program as a user would, pointed at the private registry instead of the machine's
// own. Both arguments are quoted, since a folder name may hold blanks; the root must not end in a
// backslash, which would escape the closing quote.
ProgramRun check(const fcgitest::PrivateRegistry& registry) {
  return runProgram("\"" + kPresent + "\" --registry-root \"" + registry.root() + "\"");
}

// The indent is kept apart from the text because section() tells headings by it: 0 for the
// headings of the findings, 2 for an application's heading, more than 2 for the lines below that
// heading.
struct Line {
  size_t indent = 0;
  std::string text;  // blanks trimmed, runs of blanks made one
};

// Splits the report into lines that can be compared without regard to column alignment. "
// Timeout     600 (default)" becomes indent 4 and text "Timeout 600 (default)". Runs of blanks
// inside a value shrink in the same way, so an expected text must have single blanks.
std::vector<Line> linesOf(const std::string& report) {
  std::vector<Line> lines;
  std::istringstream in(report);
  for (std::string raw; std::getline(in, raw);) {
    Line line;
    // An empty line, or one of blanks only, gives npos here. It is then treated as indent 0 with
    // an empty text, and that empty text is what ends the module section.
    line.indent = raw.find_first_not_of(' ');
    if (line.indent == std::string::npos) line.indent = 0;
    // Remembers that blanks were passed without writing them yet. One blank is written when the
    // next visible character comes, so blanks at the end of a line are never added.
    bool blank = false;
    for (size_t i = line.indent; i < raw.size(); ++i) {
      if (raw[i] == ' ') {
        blank = true;
        continue;
      }
      if (blank && !line.text.empty()) line.text += ' ';
      blank = false;
      line.text += raw[i];
    }
    lines.push_back(line);
  }
  return lines;
}

// "module": the module-wide settings; "left out": the subkeys not loaded; "findings": the errors,
// the warnings, the notes and the result line; any other name: that application's lines, its heading first.
std::vector<std::string> section(const std::string& report, const std::string& name) {
  // A name that the report does not have gives an empty list, not an error. holdsInOrder() then
  // fails on its first expected line, while holds() answers false.
  std::vector<Line> lines = linesOf(report);
  std::vector<std::string> out;
  size_t i = 0;
  // Moves the shared position i forward to the first line that matches, or to the end. It never
  // goes back, so a second find continues from where the first one stopped.
  auto find = [&](auto matches) {
    while (i < lines.size() && !matches(lines[i])) ++i;
  };
  // Runs from the heading to the first empty line, so the "Ignored:" list of the module-wide
  // values is part of the section.
  if (name == "module") {
    find([](const Line& l) { return l.text == "Module-wide settings"; });
    for (; i < lines.size() && !lines[i].text.empty(); ++i) out.push_back(lines[i].text);
  } else if (name == "findings") {
    // The indent of 0 is needed so that an indented line which happens to begin with such a word
    // is not taken for a heading. "Result:" is among the starts because a report without findings
    // has that line alone.
    find([](const Line& l) {
      return l.indent == 0 && (l.text.rfind("Errors (", 0) == 0 || l.text.rfind("Warnings (", 0) == 0 ||
                               l.text.rfind("Notes (", 0) == 0 || l.text.rfind("Result:", 0) == 0);
    });
    for (; i < lines.size(); ++i) out.push_back(lines[i].text);
  } else if (name == "left out") {
    // Runs from its heading to the end of the report, so whatever is printed after the subkeys is
    // in the list as well. The heading itself is the first line.
    find([](const Line& l) { return l.text == "Subkeys not loaded"; });
    for (; i < lines.size(); ++i) out.push_back(lines[i].text);
  } else {
    // Goes to the list of applications first, so that a similar line in an earlier part of the
    // report cannot be taken for the application's heading.
    find([](const Line& l) { return l.text.rfind("Applications, in table order", 0) == 0; });
    // The colon and blank after the name make the match exact: "c1" finds "c1: pool on ..." but
    // not the heading of an application called "c12".
    find([&](const Line& l) { return l.indent == 2 && l.text.rfind(name + ": ", 0) == 0; });
    // The heading is taken separately because its indent of 2 would stop the loop below at once.
    // That loop ends at the next application's heading or at an empty line, whose indent is 0.
    if (i < lines.size()) out.push_back(lines[i++].text);
    for (; i < lines.size() && lines[i].indent > 2; ++i) out.push_back(lines[i].text);
  }
  return out;
}

// Every expected line, in this order, among the section's lines.
::testing::AssertionResult holdsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // The position in the section, carried from one expected line to the next. Other lines may stand
  // between two matches, but a line above the last match no longer counts: with "Ignored:"
  // expected first, the lines expected after it must come from below that heading.
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    // The first expected line not found ends the comparison; the message shows the whole section,
    // each line behind a bar, so that the blanks and line ends can be seen.
    if (at == lines.size()) {
      std::string all;
      for (const std::string& l : lines) all += "  |" + l + "\n";
      return ::testing::AssertionFailure() << "missing (or out of order): " << want << "\nsection:\n" << all;
    }
    // Steps past the matched line, so the same text expected twice needs two such lines in the
    // report.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Compares whole lines, in any position. Part of a line does not count, and an empty section holds
// nothing.
bool holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// The four bytes of the number as they lie in memory, least significant first on Windows, which is
// how a REG_DWORD is stored. Used with setRaw to store such bytes under another type or with a
// wrong length.
std::string le32(uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); }

using Setup = std::function<void(const fcgitest::PrivateRegistry&)>;

// One registry setup and what the report must say about it. Rows that leave out the last members
// get no absent lines and exit code 0, so a setup with an error in it has to state its exit code.
struct Case {
  // The source line of the row, printed on failure; without it a failure would point at the loop
  // that runs the rows.
  int line;
  Setup setup;
  std::string section;
  // Whole lines that must appear in the section in this order, with others allowed between them.
  std::vector<std::string> expected;
  // Whole lines that must not appear in the section; lines elsewhere in the report do not matter.
  std::vector<std::string> absent = {};
  int exitCode = 0;
};

// The smallest subkey that loads as a pool. AppPath makes the subkey load, and BindPath makes it a
// pool; a subkey with AppPath alone is reported as a template.
void pool(const fcgitest::PrivateRegistry& r, const std::string& name, const std::string& bindPath) {
  r.setString(name, "AppPath", kPresent);
  r.setString(name, "BindPath", bindPath);
}

// The line is expected for pools and expected to be absent for a template, whose instances are not
// given it.
const std::string kVersion = "FCGI_SERVER_VERSION=2.2.2 0.5.2 beta (module)";
const std::string kPerProcess = "_FCGI_SHUTDOWN_EVENT_, _FCGI_MUTEX_ (per process: its own event and mutex)";

// Each row fills a private registry, runs the checker on it and looks at one section of the
// report. In the setups an empty subkey name stands for the FASTCGI key itself, where the
// module-wide values are, and any other name for an application's subkey.
TEST(CheckReport, RegistrySetups) {
  const Case cases[] = {
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "module",
       {"Impersonate 1 (default), pipe impersonation on", "StartServers 1 (default)", "IncrementServers 2 (default)",
        "MaxServers 25 (default)", "Timeout 600 (default)", "MaxPostData 0 (default)", "CustomVars (none) (default)"},
       {"Ignored:"}},
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "app",
       {"app: pool on named pipe \\\\.\\pipe\\FastCGI\\p1", "AppPath " + kPresent + " (exists)", "Args (none)",
        "Command line " + kPresent, "StartServers 1 (module-wide)", "IncrementServers 2 (module-wide)",
        "MaxServers 25 (module-wide)", "Timeout 600 (module-wide)", "Filter 0 (default), nothing acts on it",
        "Environment, added to the server's:", "FCGI_INTERFACE=NSAPI (module, whole process)",
        "_FCGI_NTAUTH_IMPERSONATE_=1 (module, whole process)", kVersion, kPerProcess},
       {"Ignored:"}},
      // Stored zeros: StartServers keeps its 0, the others take their defaults.
      {__LINE__,
       [](auto& r) {
         // MaxPostData is also expected with its 0 marked as coming from the registry;
         // IncrementServers, MaxServers and Timeout are the three that fall back, each with a
         // remark about the stored 0.
         for (const char* v : {"StartServers", "IncrementServers", "MaxServers", "Timeout", "MaxPostData"}) r.setDword("", v, 0);
         pool(r, "app", "p1");
       },
       "module",
       {"StartServers 0 (registry)", "IncrementServers 2 (default; the stored 0 counts as missing)",
        "MaxServers 25 (default; the stored 0 counts as missing)", "Timeout 600 (default; the stored 0 counts as missing)",
        "MaxPostData 0 (registry)"}},
      {__LINE__,
       [](auto& r) {
         // The length is given because the data includes the terminating null: '3', '0' and 0 make
         // three bytes. The type alone rules the value out, although its text is a number.
         r.setRaw("", "Timeout", REG_SZ, std::string("30\0", 3));
         // Two bytes stored as a REG_DWORD, too short to be a number here; the length keeps the
         // zero byte from ending the string.
         r.setRaw("", "MaxServers", REG_DWORD, std::string("\x05\x00", 2));
         // Eight bytes stored as a REG_DWORD, too long. The first four would read as 3, but the
         // expected setting is the default 1, so the value is dropped as a whole and not cut.
         r.setRaw("", "StartServers", REG_DWORD, le32(3) + le32(0));
         // AppPath has a meaning only in an application's subkey, so in the FASTCGI key it is
         // listed among the ignored values.
         r.setString("", "AppPath", "C:\\x.exe");
       },
       "module",
       {"StartServers 1 (default)", "MaxServers 25 (default)", "Timeout 600 (default)", "Ignored:",
        "StartServers: a REG_DWORD of more than 4 bytes, only 4 count; counts as missing",
        "MaxServers: a REG_DWORD of 2 bytes, only 4 count; counts as missing",
        "Timeout: stored as REG_SZ, only REG_DWORD counts; counts as missing",
        "AppPath: not a value the module reads here"}},
      {__LINE__,
       [](auto& r) {
         // The application stores nothing about impersonation itself; the module-wide 0 must reach
         // its environment lines, and the default's line with 1 must be gone.
         r.setDword("", "Impersonate", 0);
         pool(r, "app", "p1");
       },
       "app", {"_FCGI_NTAUTH_IMPERSONATE_=0 (module, whole process)", kVersion},
       {"_FCGI_NTAUTH_IMPERSONATE_=1 (module, whole process)"}},
      {__LINE__, [](auto& r) { r.setDword("", "Impersonate", 0); }, "module",
       {"Impersonate 0 (registry), pipe impersonation off",
        "StderrToClient 0 (default), error output goes to the server's log"}},
      {__LINE__, [](auto& r) { r.setDword("", "StderrToClient", 1); }, "module",
       {"StderrToClient 1 (registry), error output goes to the client"}},
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "module",
       {"StopTimeout 30 s (default), for the requests in flight at a stop"}},
      {__LINE__, [](auto& r) { r.setDword("", "StopTimeout", 2); }, "module",
       {"StopTimeout 2 s (registry), for the requests in flight at a stop"}},
      {__LINE__,
       [](auto& r) {
         r.setDword("", "MaxPostData", 4096);
         // Names end at a line feed, and a carriage return before it is dropped. The text splits
         // into HTTP_X_ONE, HTTP_X_TWO, an empty name between the two line feeds (shown as \"\"),
         // and "left over", which no line feed ends and which is therefore ignored.
         r.setRaw("", "CustomVars", REG_BINARY, "HTTP_X_ONE\r\nHTTP_X_TWO\n\nleft over");
       },
       "module",
       {"MaxPostData 4096 (registry)", "CustomVars HTTP_X_ONE, HTTP_X_TWO, \"\" (registry)", "Ignored:",
        "CustomVars text \"left over\": not ended by a line feed"}},
      {__LINE__,
       [](auto& r) {
         std::string names;
         // Sixty names, ten more than are taken. The rest, from N51 to N60, must be reported as
         // one piece of text with its line feeds written as \\n, so that it stays on one line.
         for (int i = 1; i <= 60; ++i) names += "N" + std::to_string(i) + "\n";
         r.setRaw("", "CustomVars", REG_BINARY, names);
       },
       "module", {"CustomVars text \"N51\\nN52\\nN53\\nN54\\nN55\\nN56\\nN57\\nN58\\nN59\\nN60\\n\": past the fiftieth name"}},
      // Counts of an application over the module-wide ones.
      {__LINE__,
       [](auto& r) {
         r.setDword("", "MaxServers", 9);
         pool(r, "app", "p1");
         // With 5 stored here and no IncrementServers, the increment is expected to be half in
         // whole numbers, 5 / 2 = 2, and not the module-wide value.
         r.setDword("app", "StartServers", 5);
         // A 0 here does not mean "no timeout": it counts as missing, and the module-wide 600
         // applies.
         r.setDword("app", "Timeout", 0);
         r.setDword("app", "Filter", 7);
       },
       "app",
       {"StartServers 5 (registry)", "IncrementServers 2 (half of StartServers)", "MaxServers 9 (module-wide)",
        "Timeout 600 (module-wide; the stored 0 counts as missing)", "Filter 7 (registry), nothing acts on it"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         r.setDword("app", "StartServers", 10);
         // A stored 0 takes the same way as a missing value, half of StartServers (10 / 2 = 5),
         // and the report adds why the 0 did not count.
         r.setDword("app", "IncrementServers", 0);
       },
       "app", {"IncrementServers 5 (half of StartServers; the stored 0 counts as missing)"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // The bytes are those of a valid number 3; the type alone makes the value count as
         // missing.
         r.setRaw("app", "MaxServers", REG_BINARY, le32(3));
         r.setString("app", "ExecPath", "C:\\php.exe");
         // Impersonate is read module-wide, so in a subkey it is an unknown name, whatever its
         // type.
         r.setString("app", "Impersonate", "0");
         // Creates a key below the application's own. Only its name is expected in the report, not
         // the value in it.
         r.setDword("app\\deeper", "StartServers", 3);
       },
       "app",
       {"MaxServers 25 (module-wide)", "Ignored:", "MaxServers: stored as REG_BINARY, only REG_DWORD counts; counts as missing",
        "ExecPath: not a value the module reads here", "Impersonate: not a value the module reads here",
        "subkey deeper: the module reads no keys below an application's"}},
      // How requests reach the processes: module-wide values, and an application's own over them.
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "module",
       {"KeepConnections 1, connections stay open between requests (default)",
        "QueueTimeout 30 s a request waits for a busy pool (default)", "ActivityTimeout 60 s (default)",
        "RequestTimeout 0, no limit (default)", "MaxRequests 0, no limit (default)"}},
      {__LINE__,
       [](auto& r) {
         // Three module-wide values, of which the application overrides KeepConnections. The
         // report must name the source of each: "registry" for the application's own value,
         // "module-wide" for an inherited one.
         r.setDword("", "KeepConnections", 0);
         r.setDword("", "QueueTimeout", 0);
         r.setDword("", "MaxRequests", 500);
         pool(r, "app", "p1");
         r.setDword("app", "KeepConnections", 1);
         // Unlike Timeout, ActivityTimeout keeps a stored 0, which means no limit; the line must
         // say "registry" and not fall back to the 60 seconds.
         r.setDword("app", "ActivityTimeout", 0);
         r.setDword("app", "RequestTimeout", 120);
       },
       "app",
       {"Endpoints \\\\.\\pipe\\FastCGI\\p1\\<server's process id>.<n>.<random>, one pipe per process, made by the module",
        "KeepConnections 1, connections stay open between requests (registry)",
        "QueueTimeout 0, a request that finds every process busy gets 503 at once (module-wide)",
        "ActivityTimeout 0, no limit (registry)", "RequestTimeout 120 s (registry)",
        "MaxRequests 500 requests a process (module-wide)"}},
      // A pipe bind path must leave room for each process's own pipe below it.
      {__LINE__, [](auto& r) { pool(r, "long", std::string(201, 'b')); }, "left out",
       {"long: BindPath is longer than the 200 characters that leave room for each process's own pipe"}, {}, 1},
      {__LINE__, [](auto& r) { pool(r, "long", std::string(200, 'b')); }, "long",
       {"long: pool on named pipe \\\\.\\pipe\\FastCGI\\" + std::string(200, 'b')}},
      // A port the bind path cannot have would reach another port, or a pipe: not loaded.
      {__LINE__, [](auto& r) { pool(r, "far", ":70000"); }, "left out",
       {"far: the port of BindPath is not a number from 1 to 65535 (it would reach another port, or a pipe)"}, {}, 1},
      {__LINE__, [](auto& r) { pool(r, "minus", "x:-1"); }, "left out",
       {"minus: the port of BindPath is not a number from 1 to 65535 (it would reach another port, or a pipe)"}, {}, 1},
      {__LINE__, [](auto& r) { pool(r, "wrap", "x:65536"); }, "left out",
       {"wrap: the port of BindPath is not a number from 1 to 65535 (it would reach another port, or a pipe)"}, {}, 1},
      // Where the application finds the documents.
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "app",
       {"DocumentRoot (none: SCRIPT_FILENAME and DOCUMENT_ROOT are the host's paths)"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // Once a root is set, the line must name PATH_TRANSLATED too, beside the two variables
         // that the line without a root speaks of.
         r.setString("app", "DocumentRoot", "/srv/www");
       },
       "app",
       {"DocumentRoot /srv/www (SCRIPT_FILENAME, PATH_TRANSLATED and DOCUMENT_ROOT are sent under this root, with \"/\")"}},
      // Endpoints.
      {__LINE__, [](auto& r) { pool(r, "tcp", "localhost:" + kFreePort); }, "tcp",
       {"tcp: pool on TCP localhost:" + kFreePort + " (listens on loopback; one process at a time)"}},
      {__LINE__, [](auto& r) { pool(r, "tcp", ":" + kFreePort); }, "tcp",
       {"tcp: pool on TCP localhost:" + kFreePort + " (listens on every local address; one process at a time)"}},
      {__LINE__, [](auto& r) { pool(r, "tcp", "web1:8000"); }, "tcp",
       {"tcp: pool on TCP web1:8000 (not this machine: cannot listen, no process starts)"}},
      // Executables and command lines.
      {__LINE__,
       [](auto& r) {
         r.setString("app", "AppPath", kAbsent);
         r.setString("app", "BindPath", "p1");
         // The expected command line is AppPath, one blank and Args as stored. A missing program
         // is an error, so the exit code is 1 although the setup is otherwise complete.
         r.setString("app", "Args", "-v --port 1");
       },
       "app",
       {"AppPath " + kAbsent + " (missing: every start reports \"" + kAbsent + " is not executable\")",
        "Args -v --port 1", "Command line " + kAbsent + " -v --port 1"},
       {},
       1},
      {__LINE__,
       [](auto& r) {
         // The path has 3 + 200 + 4 = 207 characters and is valid by itself. With a blank and the
         // 100 characters of Args the command line comes to 308, over the limit of 259, so the
         // error is about the line and not about either value.
         r.setString("app", "AppPath", "C:\\" + std::string(200, 'a') + ".exe");
         r.setString("app", "BindPath", "p1");
         r.setString("app", "Args", std::string(100, 'b'));
       },
       "app", {"Command line (does not fit in 259 characters, or a path cannot be quoted: no process starts)"}, {}, 1},
      // A line break stored in a value (a .reg "\n" meant as a folder \new) stays on its line.
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // The string holds a real line feed between "x" and "new". The report must write it as a
         // backslash and an n; printed raw it would split the line in two, and the rest could look
         // like a line of its own.
         r.setString("app", "Args", "C:\\x\nnew");
       },
       "app", {"Args C:\\x\\nnew", "Command line " + kPresent + " C:\\x\\nnew"}},
      // Templates: instances take the executable and the counts, nothing else.
      {__LINE__,
       [](auto& r) {
         // No BindPath is stored, and that makes the subkey a template. The leading dot makes it
         // one for an extension; "report.exe" in the next row is one for a file name.
         r.setString(".php", "AppPath", kPresent);
         r.setString(".php", "Args", "-x");
         r.setDword(".php", "StartServers", 4);
         // A well-formed entry, ended by its carriage return, so the reason it is listed as
         // ignored is the template and not its form.
         r.setRaw(".php", "Environment", REG_BINARY, "A=1\r");
       },
       ".php",
       {".php: template for extension .php (a per-script instance with a pool of its own for each existing script)",
        "Args -x", "Command line " + kPresent + " \"<script>\" (each instance)", "StartServers 4 (registry)",
        "IncrementServers 2 (half of StartServers)", "Environment of each instance, added to the server's:",
        "_FCGI_NTAUTH_IMPERSONATE_=1 (module, whole process)", kPerProcess, "Ignored:",
        "Args: a template's Args reach no instance (its argument is the script's path)",
        "Environment entry \"A=1\": a template's Environment reaches no instance"},
       {kVersion}},
      {__LINE__, [](auto& r) { r.setString("report.exe", "AppPath", kPresent); }, "report.exe",
       {"report.exe: template for file name report.exe (a per-script instance with a pool of its own for each "
        "existing file of that name)",
        "Command line " + kPresent + " (each instance)"}},
      // Environment entries.
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // Entries end at a carriage return. A name ends at the first "=", so "B=2=3" sets B to
         // "2=3". "JUNK" has no "=", "=x" has no name, and "TAIL=3" lacks the carriage return;
         // these three are expected under "Ignored:". PATH is expected ahead of A although it is
         // stored after it.
         r.setRaw("app", "Environment", REG_BINARY, "A=1\rJUNK\r=x\rB=2=3\rPATH=C:\\x\rTAIL=3");
       },
       "app",
       {"PATH=C:\\x (Environment)", "A=1 (Environment)", "B=2=3 (Environment)", kVersion, "Ignored:",
        "Environment text \"TAIL=3\": not ended by a carriage return",
        "Environment entry \"JUNK\": no \"=\" or an empty name, not NAME=VALUE",
        "Environment entry \"=x\": no \"=\" or an empty name, not NAME=VALUE"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         r.setDword("", "Impersonate", 1);
         // The null byte is added as a character of its own, since a literal passed to std::string
         // would end there. It ends the value for the reader: "C=3" behind it must not appear. Of
         // the two entries for A the later one wins, and the names that the module sets itself
         // replace the stored ones.
         r.setRaw("app", "Environment", REG_BINARY,
                  std::string("FCGI_SERVER_VERSION=9\rA=1\rA=2\r_FCGI_NTAUTH_IMPERSONATE_=0\r") + '\0' + "C=3\r");
       },
       "app",
       {kVersion, "A=2 (Environment)", "Ignored:",
        "Environment entry \"FCGI_SERVER_VERSION=9\": replaced by the module's FCGI_SERVER_VERSION=2.2.2 0.5.2 beta",
        "Environment entry \"A=1\": replaced by a later Environment entry",
        "Environment entry \"_FCGI_NTAUTH_IMPERSONATE_=0\": replaced by the module's _FCGI_NTAUTH_IMPERSONATE_=1"},
       {"C=3 (Environment)"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // Windows line ends split in the wrong place here: the carriage return ends "A=1", and
         // the line feed becomes the first character of the next entry. After the last carriage
         // return a lone line feed remains, which is reported as unended text.
         r.setRaw("app", "Environment", REG_BINARY, "A=1\r\nB=2\r\n");
       },
       "app",
       {"A=1 (Environment)", "\\nB=2 (Environment)", "Ignored:", "Environment text \"\\n\": not ended by a carriage return",
        "Environment entry \"\\nB=2\": its name begins with a line feed (each entry ends with a carriage return; a line "
        "feed goes before it)"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // One byte over 1024 would be enough. The value is dropped as a whole, so the expected
         // remark is about its size and not about the missing "=" or carriage return.
         r.setRaw("app", "Environment", REG_BINARY, std::string(1100, 'x'));
       },
       "app", {kVersion, "Environment: larger than the 1024 bytes read; counts as missing"}},
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         // Five bytes: "A=1" and the two nulls that end a REG_MULTI_SZ. The entry must not be
         // taken in spite of its readable content.
         r.setRaw("app", "Environment", REG_MULTI_SZ, std::string("A=1\0\0", 5));
       },
       "app", {"Environment: stored as REG_MULTI_SZ, only REG_BINARY counts; counts as missing"}, {"A=1 (Environment)"}},
      // Subkeys that are not loaded.
      {__LINE__,
       [](auto& r) {
         r.setString("a-noapp", "BindPath", "p1");
         // Nine bytes, the eight characters of the path and the terminating null, so that the type
         // is the one thing wrong with the value.
         r.setRaw("b-expand", "AppPath", REG_EXPAND_SZ, std::string("C:\\x.exe\0", 9));
         // 303 characters, over the limit of 259 for a path.
         r.setString("c-long", "AppPath", "C:\\" + std::string(300, 'x'));
         // A subkey that loads, set among the three that do not; the run still ends with exit code
         // 1.
         pool(r, "d-fine", "p1");
       },
       "left out",
       {"Subkeys not loaded", "a-noapp: AppPath missing", "b-expand: AppPath stored as REG_EXPAND_SZ, only REG_SZ counts",
        "c-long: AppPath longer than 259 characters"},
       {},
       1},
      {__LINE__,
       [](auto& r) {
         pool(r, "a1", "p1");
         // Names of 31 and 32 characters lie on the two sides of the limit. The absent line checks
         // that c1, which comes after the long name, is not reported as left out.
         pool(r, std::string(31, 'b'), "p2");
         pool(r, std::string(32, 'b'), "p3");
         pool(r, "c1", "p4");
         pool(r, "c2", "p5");
       },
       "left out", {std::string(32, 'b') + ": a name of 32 characters (31 at most)"}, {"c1: AppPath missing"}, 1},
      // The subkeys after a name that does not fit still load.
      {__LINE__,
       [](auto& r) {
         pool(r, std::string(32, 'b'), "p3");
         pool(r, "c1", "p4");
       },
       "c1", {"c1: pool on named pipe \\\\.\\pipe\\FastCGI\\p4"}, {}, 1},
      // Values of the wrong type and names the module does not read: warnings, with the nearest name.
      {__LINE__,
       [](auto& r) {
         // Six mistakes around a pool that works, so the exit code stays 0. The expected order is
         // module-wide findings first, then the application's: the wrongly typed value, then the
         // names that are not read, in alphabetical order. Colour is not close to a known name, so
         // its line has no suggestion.
         pool(r, "app", "p1");
         r.setString("app", "StartServers", "4");
         r.setDword("app", "StartServer", 4);
         r.setDword("", "MaxServer", 4);
         r.setDword("app", "Impersonate", 0);
         r.setDword("", "BindPath", 0);
         r.setDword("app", "Colour", 1);
       },
       "findings",
       {"Warnings (6)",
        "module-wide value BindPath is read only in an application's subkey, not in the FASTCGI key itself: it is ignored",
        "fix: move BindPath into the subkey of the application it is meant for",
        "module-wide value MaxServer is not a value the module reads: it is ignored (did you mean MaxServers?)",
        "fix: rename MaxServer to MaxServers",
        "app: StartServers: stored as REG_SZ, only REG_DWORD counts, so it counts as missing",
        "fix: store StartServers as REG_DWORD",
        "app: value Colour is not a value the module reads: it is ignored",
        "fix: delete Colour, or give it the name of a value the module reads (the README's configuration reference)",
        "app: value Impersonate is read only module-wide (in the FASTCGI key itself), not in an application's subkey: "
        "it is ignored",
        "fix: move Impersonate to HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI",
        "app: value StartServer is not a value the module reads: it is ignored (did you mean StartServers?)",
        "fix: rename StartServer to StartServers",
        "Result: no errors, 6 warnings"},
       {}, 0},
      {__LINE__,
       [](auto& r) {
         r.setRaw("", "Timeout", REG_DWORD, std::string("\x05\x00", 2));
         r.setString("", "CustomVars", "HTTP_X");
         pool(r, "app", "p1");
         // 300 characters, over the limit of 259, stored without a terminating null. Args is
         // optional, so a value that does not count is a warning here; the same fault in AppPath
         // keeps a subkey from loading.
         r.setRaw("app", "Args", REG_SZ, std::string(300, 'a'));
       },
       "findings",
       {"Warnings (3)", "module-wide CustomVars: stored as REG_SZ, only REG_BINARY counts, so it counts as missing",
        "fix: store CustomVars as REG_BINARY",
        "module-wide Timeout: a REG_DWORD of 2 bytes, only 4 count, so it counts as missing",
        "fix: store Timeout as a REG_DWORD of 4 bytes", "app: Args: longer than 259 characters, so it counts as missing",
        "fix: shorten Args to 259 characters at most", "Result: no errors, 3 warnings"},
       {}, 0},
      // Numbers as stored: a DWORD is unsigned; the crash-loop values with what the load made of them.
      {__LINE__,
       [](auto& r) {
         // The largest DWORD. Read as a signed number it would be printed as -1, which the
         // expected 4294967295 rules out.
         r.setDword("", "MaxPostData", 0xFFFFFFFF);
         r.setDword("", "RapidFailures", 0xFFFFFFFF);
         // A time is held to a maximum of 86400 seconds, one day, and the report shows both the
         // value in use and the stored one. RapidFailures, with the same stored number, is not
         // cut.
         r.setDword("", "RapidFailureTime", 0xFFFFFFFF);
         r.setDword("", "MaxRestartDelay", 0);
       },
       "module",
       {"MaxPostData 4294967295 (registry)",
        "RapidFailures 4294967295 (registry), quick ends in a row before a pool waits",
        "RapidFailureTime 86400 s (registry; the stored 4294967295 is cut to 86400)",
        "MaxRestartDelay 60 s (default; the stored 0 counts as missing)"}},
      {__LINE__, [](auto& r) { r.setDword("", "RapidFailures", 0); }, "module",
       {"MaxPostData 0 (default)", "RapidFailures 0 (registry), a pool never waits", "RapidFailureTime 5 s (default)",
        "MaxRestartDelay 60 s (default)"}},
  };
  // A new private registry for each row, so that no row sees values left by the one before.
  for (const Case& c : cases) {
    fcgitest::PrivateRegistry registry;
    // Ends the whole test, since without its registry a row would say nothing about the checker.
    // The expectations below let the other rows run on after a failure.
    ASSERT_TRUE(registry.ok());
    c.setup(registry);
    ProgramRun run = check(registry);
    EXPECT_EQ(run.exitCode, c.exitCode) << "line " << c.line << "\n" << run.output;
    std::vector<std::string> lines = section(run.output, c.section);
    EXPECT_TRUE(holdsInOrder(lines, c.expected)) << "line " << c.line << "\n" << run.output;
    // An empty section passes this check by itself; the expected lines above are what proves that
    // the section is there.
    for (const std::string& line : c.absent) EXPECT_FALSE(holds(lines, line)) << "line " << c.line << ": " << line;
  }
}

// ---- Findings and exit codes --------------------------------------------------------------------

// Programs in folders of their own: echo.exe imports fastcgi.dll, which imports ns-httpd40.dll.
//   alone\    echo.exe                      half\     echo.exe fastcgi.dll
//   whole\    echo.exe fastcgi.dll ns-httpd40.dll
//   foreign\  echo.exe fastcgi.dll (an x64 image)   broken\  echo.exe fastcgi.dll (a text)
//   text.exe (a text), folder.exe\ (a folder), run.bat, and a batch file of a long name
const fcgitest::TempDir& programs() {
  // Both statics are made at the first call and then shared by the tests of this process, so the
  // files are written once. The tests must not change them.
  static const fcgitest::TempDir dir;
  static const bool made = [] {
    const std::string bin = fcgitest::programFolder();
    const std::string echo = fcgitest::readFile(bin + "\\echo.exe"), fastcgi = fcgitest::readFile(bin + "\\fastcgi.dll");
    const std::string host = fcgitest::readFile(bin + "\\ns-httpd40.dll");
    // Describes an image for another machine type than echo.exe, to stand in for a fastcgi.dll
    // that is found but cannot be loaded.
    checktest::ImageLayout x64;
    x64.plus = true;
    // An empty read counts as a failure, so a missing source program is not copied as an empty
    // file. The chain stops at the first write that fails, and the result is kept for later calls.
    return !echo.empty() && !fastcgi.empty() && !host.empty() && dir.write("alone\\echo.exe", echo) &&
           dir.write("half\\echo.exe", echo) && dir.write("half\\fastcgi.dll", fastcgi) &&
           dir.write("whole\\echo.exe", echo) && dir.write("whole\\fastcgi.dll", fastcgi) &&
           dir.write("whole\\ns-httpd40.dll", host) && dir.write("foreign\\echo.exe", echo) &&
           dir.write("foreign\\fastcgi.dll", checktest::buildImage(x64)) && dir.write("broken\\echo.exe", echo) &&
           dir.write("broken\\fastcgi.dll", "not a DLL\r\n") && dir.write("text.exe", "#!/bin/sh\nexec php-cgi\n") &&
           dir.makeDir("folder.exe") && dir.write("run.bat", "@echo off\r\n");
  }();
  // Checked on each call and not just on the first, so that each test which needs these programs
  // reports that they could not be made.
  EXPECT_TRUE(made);
  return dir;
}

// The full path as the report prints it; it serves for the folders ("alone") as well as for the
// files in them.
std::string program(const std::string& relative) { return programs().file(relative); }

// A batch file (no imports to look at) whose path is `length` characters long.
std::string programOfLength(size_t length) {
  // The length of the name is what remains after the folder with its backslash and the four
  // characters of ".bat". With a folder of 50 characters and a length of 200, that is 146 times
  // "a". The length must be greater than the folder's plus 4, since the subtraction is unsigned.
  // Two calls with one length give the same file.
  const std::string folder = programs().path() + "\\";
  std::string name = std::string(length - folder.size() - 4, 'a') + ".bat";
  EXPECT_TRUE(programs().write(name, "@echo off\r\n"));
  return folder + name;
}

// The listener that holds a port for the in-use cases.
const HeldPort& heldPort() {
  // Held from the first call until the test process ends, so the process that the checker may name
  // as the holder is this one.
  static const HeldPort held;
  return held;
}

const std::string kNoFindings = "Result: no errors, no warnings";

// Builds the start of the finding for an application named "app" that runs echo.exe from one of
// the folders made by programs(); the caller adds the chain of imports and the reason.
std::string cannotStart(const std::string& folder, const std::string& why) {
  return "app: " + program(folder + "\\echo.exe") + " cannot start: it imports " + why;
}

// As pool(), but with the program chosen by the caller, for cases where the program itself is the
// subject or must differ between two pools.
void poolOf(const fcgitest::PrivateRegistry& r, const std::string& name, const std::string& bindPath,
            const std::string& appPath) {
  r.setString(name, "AppPath", appPath);
  r.setString(name, "BindPath", bindPath);
}

// Looks at the findings and at the exit code that follows from them: 1 as soon as there is an
// error, 0 when there are only warnings or notes, or nothing at all.
TEST(CheckReport, FindingsAndExitCodes) {
  const std::string portInUse = "tcp: TCP port " + heldPort().port() +
                                " is in use: the pool's process cannot listen on it, so the pool is failed (\"Could not "
                                "get ipc\" once per crash-loop wait): nothing is sent to whatever holds the port, and its "
                                "requests get 503";
  const Case cases[] = {
      {__LINE__, [](auto& r) { pool(r, "app", "p1"); }, "findings", {kNoFindings}, {}, 0},
      // The program and the DLLs it imports, where the system's loader looks for them.
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", kAbsent); }, "findings",
       {"Errors (1)",
        "app: AppPath " + kAbsent + " does not exist: no process starts (\"" + kAbsent +
            " is not executable\" at every start) and its requests fail",
        "fix: set AppPath to the program's full path", "Result: 1 error, no warnings"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("alone\\echo.exe")); }, "findings",
       {cannotStart("alone", "fastcgi.dll, found in none of the folders searched"),
        "fix: put fastcgi.dll beside the program (in " + program("alone") + ") or in a folder of its PATH"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("half\\echo.exe")); }, "findings",
       {cannotStart("half", "fastcgi.dll, which imports ns-httpd40.dll, found in none of the folders searched"),
        "fix: put ns-httpd40.dll beside the program (in " + program("half") + ") or in a folder of its PATH"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("whole\\echo.exe")); }, "findings", {kNoFindings}, {}, 0},
      // The PATH that counts is the one of the environment the processes get.
      {__LINE__,
       [](auto& r) {
         poolOf(r, "app", "p1", program("alone\\echo.exe"));
         // The same program fails in the row for "alone" for want of fastcgi.dll. Here the
         // application's own Environment points PATH at the test's folder, where the DLLs are, and
         // the finding must go away.
         r.setRaw("app", "Environment", REG_BINARY, "PATH=" + binFolder() + "\r");
       },
       "findings", {kNoFindings}, {}, 0},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("foreign\\echo.exe")); }, "findings",
       {cannotStart("foreign", "fastcgi.dll, and the one found, " + program("foreign\\fastcgi.dll") +
                                   ", is built for x64, the program for x86"),
        "fix: put the x86 build of fastcgi.dll beside the program (in " + program("foreign") + ")"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("broken\\echo.exe")); }, "findings",
       {cannotStart("broken", "fastcgi.dll, and the one found, " + program("broken\\fastcgi.dll") +
                                  ", is not a Windows program (no \"MZ\" header: a script or other text)"),
        "fix: replace " + program("broken\\fastcgi.dll") + " with a working copy"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("text.exe")); }, "findings",
       {"app: AppPath " + program("text.exe") + " is not a Windows program (no \"MZ\" header: a script or other text)",
        "fix: set AppPath to the program's .exe (for a script, the interpreter's; the script goes in Args)"},
       {}, 1},
      // A server started by other means (StartServers 0) holds its port, and its AppPath is never
      // run: it only has to exist.
      {__LINE__,
       [](auto& r) {
         // Both the port in use and the text file would be errors for a pool that starts
         // processes; with StartServers 0 neither is.
         poolOf(r, "app", "localhost:" + heldPort().port(), program("text.exe"));
         r.setDword("app", "StartServers", 0);
       },
       "findings", {kNoFindings}, {}, 0},
      {__LINE__,
       [](auto& r) {
         poolOf(r, "app", "localhost:" + heldPort().port(), kAbsent);
         r.setDword("app", "StartServers", 0);
       },
       "findings",
       {"app: AppPath " + kAbsent + " does not exist: no process starts (\"" + kAbsent +
        " is not executable\" at every start) and its requests fail"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("folder.exe")); }, "findings",
       {"app: AppPath " + program("folder.exe") + " cannot be read",
        "fix: set AppPath to the program's file (not a folder), readable by the server's account"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "app", "p1", program("run.bat")); }, "findings", {kNoFindings}, {}, 0},
      {__LINE__, [](auto& r) { r.setString(".fcgx", "AppPath", program("alone\\echo.exe")); }, "findings",
       {".fcgx: " + program("alone\\echo.exe") + " cannot start: it imports fastcgi.dll, found in none of the folders searched"},
       {}, 1},
      // Command lines of 259 characters at most.
      {__LINE__,
       [](auto& r) {
         poolOf(r, "app", "p1", programOfLength(200));
         // Exactly at the limit: 200 for the path, 1 for the blank and 58 for Args make 259.
         r.setString("app", "Args", std::string(58, 'x'));
       },
       "findings", {kNoFindings}, {}, 0},
      {__LINE__,
       [](auto& r) {
         poolOf(r, "app", "p1", programOfLength(200));
         // One character more than in the row above, 200 + 1 + 59 = 260, and no process can start.
         r.setString("app", "Args", std::string(59, 'x'));
       },
       "findings",
       {"app: its command line does not fit in 259 characters (it has 260): no process starts",
        "fix: shorten AppPath or Args (a program in a shorter path, fewer arguments)"},
       {}, 1},
      {__LINE__, [](auto& r) { r.setString(".x", "AppPath", programOfLength(249)); }, "findings",
       {".x: the command line of each instance (AppPath, a blank and the quoted script path) does not fit in 259 "
        "characters (it has 260): no instance starts",
        "fix: move the program to a shorter path"},
       {}, 1},
      // Counts.
      {__LINE__,
       [](auto& r) {
         pool(r, "app", "p1");
         r.setDword("app", "StartServers", 4);
         // Two values that are each valid but do not fit together: the maximum holds, so two of
         // the four processes never start. That is a warning and not an error.
         r.setDword("app", "MaxServers", 2);
       },
       "findings",
       {"Warnings (1)",
        "app: MaxServers 2 (registry) is below StartServers 4 (registry): the pool never runs more than 2 processes",
        "fix: raise MaxServers to 4 or more, or lower StartServers to 2", "Result: no errors, 1 warning"},
       {}, 0},
      {__LINE__,
       [](auto& r) {
         // The same conflict made of module-wide values and met by a template. The finding must
         // name the module-wide source of both and speak of each instance's pool.
         r.setDword("", "StartServers", 3);
         r.setDword("", "MaxServers", 1);
         r.setString(".php", "AppPath", kPresent);
       },
       "findings",
       {".php: MaxServers 1 (module-wide) is below StartServers 3 (module-wide): each instance's pool never runs "
        "more than 1 process",
        "fix: raise MaxServers to 3 or more, or lower StartServers to 1"},
       {}, 0},
      // Endpoints shared by pools: pipe names ignore case, a TCP port is one endpoint on any address.
      {__LINE__,
       [](auto& r) {
         pool(r, "a", "p1");
         // The same pipe as a's, written in another case. The programs are the same too, so either
         // can answer a request correctly and the finding is a warning.
         pool(r, "b", "P1");
       },
       "findings",
       {"Warnings (1)",
        "b: listens on \\\\.\\pipe\\FastCGI\\P1, as a does (BindPath P1, a's p1), with the same program: the processes "
        "of both pools take the requests of both, and only a's counts grow the pool",
        "fix: give b a BindPath of its own if it should have a pool of its own"},
       {}, 0},
      {__LINE__,
       [](auto& r) {
         pool(r, "a", "p1");
         // Another program on the same pipe turns the warning into an error, since a request may
         // now be answered by the wrong program.
         poolOf(r, "b", "p1", binFolder() + "\\echo.exe");
       },
       "findings",
       {"Errors (1)",
        "b: listens on \\\\.\\pipe\\FastCGI\\p1, as a does, with another program: a request for either may be "
        "answered by the other's program",
        "fix: give b a BindPath of its own"},
       {}, 1},
      {__LINE__,
       [](auto& r) {
         pool(r, "a", ":" + kFreePort);
         // The addresses differ but the port is the same, and only one process can listen on it.
         // With the same program behind both pools this remains a warning.
         pool(r, "b", "localhost:" + kFreePort);
       },
       "findings",
       {"b: listens on TCP port " + kFreePort + ", as a does (BindPath localhost:" + kFreePort + ", a's :" + kFreePort +
        "), with the same program: only a's process can listen, every start of b's reports \"Could not get ipc\", and "
        "only a's counts grow the pool",
        "Result: no errors, 1 warning"},
       {}, 0},
      {__LINE__,
       [](auto& r) {
         pool(r, "a", "localhost:" + kFreePort);
         // A port has one listener, so with different programs b's requests all go to a's program,
         // while on a shared pipe either program may answer.
         poolOf(r, "b", "localhost:" + kFreePort, binFolder() + "\\echo.exe");
       },
       "findings",
       {"b: listens on TCP port " + kFreePort + ", as a does, with another program: only a's process can listen, so "
        "a's program answers b's requests",
        "Result: 1 error, no warnings"},
       {}, 1},
      // A TCP port that another process holds, on loopback, and so on every address too.
      // (A batch file: no process of that name runs, so the holder is not taken for the pool's own.)
      {__LINE__, [](auto& r) { poolOf(r, "tcp", "localhost:" + heldPort().port(), program("run.bat")); }, "findings",
       {portInUse, "fix: stop the program that holds port " + heldPort().port() + ", or give BindPath a free port"},
       {}, 1},
      {__LINE__, [](auto& r) { poolOf(r, "tcp", ":" + heldPort().port(), program("run.bat")); }, "findings",
       {portInUse}, {}, 1},
      // A pool that starts no process connects to a program started by other means: its port is
      // held, as expected (a note); when nothing listens yet, a note says so.
      {__LINE__,
       [](auto& r) {
         pool(r, "tcp", ":" + heldPort().port());
         // With no process to start, the port in use is what the configuration needs, so it counts
         // as a note and leaves the result line without errors.
         r.setDword("tcp", "StartServers", 0);
       },
       "findings",
       {"Notes (1)", kNoFindings}, {}, 0},
      {__LINE__,
       [](auto& r) {
         // The opposite of the row above: nothing listens on the port. It is still a note, since
         // the server started by other means may come later.
         pool(r, "tcp", "localhost:" + kFreePort);
         r.setDword("tcp", "StartServers", 0);
       },
       "findings",
       {"Notes (1)",
        "tcp: nothing listens on TCP port " + kFreePort + " now: with StartServers 0 the module starts no process, and "
        "its requests fail until the server started by other means listens there",
        kNoFindings},
       {}, 0},
      // Process counts above 1024, module-wide and per application: refused at load, errors here.
      {__LINE__,
       [](auto& r) {
         r.setDword("", "StartServers", 0xFFFFFFFF);
         r.setDword("", "MaxServers", 0xFFFFFFFF);
         pool(r, "app", "p1");
         // 1025 and 1024 lie on the two sides of the limit: the first is refused, the second
         // accepted. With the two module-wide values that makes three errors. Each must name the
         // value used instead: the defaults 1 and 25, and 2 for this application.
         r.setDword("app", "IncrementServers", 1025);
         r.setDword("app", "MaxServers", 1024);
       },
       "findings",
       {"Errors (3)",
        "module-wide StartServers 4294967295 is above 1024, the most processes the module runs: the load refuses it "
        "(one line at load) and uses 1",
        "fix: set StartServers to 1024 or less",
        "module-wide MaxServers 4294967295 is above 1024, the most processes the module runs: the load refuses it (one "
        "line at load) and uses 25",
        "app: IncrementServers 1025 is above 1024, the most processes the module runs: the load refuses it (one line at "
        "load) and uses 2",
        "fix: set IncrementServers to 1024 or less", "Result: 3 errors, no warnings"},
       {}, 1},
      // Another machine's endpoint: nothing starts here, whatever AppPath names.
      {__LINE__, [](auto& r) { poolOf(r, "remote", "web1:" + heldPort().port(), kAbsent); }, "findings", {kNoFindings},
       {}, 0},
      // Subkeys that are not loaded.
      {__LINE__,
       [](auto& r) {
         // A sound application beside the broken subkey, so that the remark about a configuration
         // without any application stays out of the findings.
         pool(r, "app", "p1");
         r.setString("g", "BindPath", "p2");
       },
       "findings",
       {"g: AppPath missing: the subkey is not loaded, and requests for g reach no application",
        "fix: give the subkey an AppPath (REG_SZ: the program's full path), or delete the subkey"},
       {}, 1},
      {__LINE__, [](auto& r) { r.setRaw("g", "AppPath", REG_EXPAND_SZ, std::string("C:\\x.exe\0", 9)); }, "findings",
       {"g: AppPath stored as REG_EXPAND_SZ, only REG_SZ counts: the subkey is not loaded, and requests for g reach no "
        "application",
        "fix: store AppPath as REG_SZ"},
       {}, 1},
      {__LINE__,
       [](auto& r) {
         // Three good subkeys around the name that is too long: exactly one error is expected, so
         // the subkeys before and after it must raise none.
         pool(r, "a1", "p1");
         pool(r, std::string(32, 'b'), "p2");
         pool(r, "c1", "p3");
         pool(r, "c2", "p4");
       },
       "findings",
       {"Errors (1)",
        std::string(32, 'b') + ": a subkey name of 32 characters (31 at most): the subkey is not loaded (one line at "
                               "load), and requests for it reach no application; the subkeys after it load",
        "fix: rename the subkey to 31 characters at most", "Result: 1 error, no warnings"},
       {}, 1},
      {__LINE__, [](auto& r) { pool(r, std::string(40, 'z'), "p1"); }, "findings",
       {std::string(40, 'z') + ": a subkey name of 40 characters (31 at most): the subkey is not loaded (one line at "
                               "load), and requests for it reach no application; the subkeys after it load"},
       {}, 1},
      // Nothing to serve.
      {__LINE__, [](auto& r) { r.setDword("", "MaxPostData", 10); }, "findings",
       {"Warnings (1)", "no application is configured: the module serves no request", "Result: no errors, 1 warning"},
       {}, 0},
  };
  // Without a held port the rows above would have been built with an empty port number, and the
  // failures would say nothing about the checker.
  ASSERT_FALSE(heldPort().port().empty());
  // A path with a blank would have to be quoted on the command line. The two quotes would shift
  // the limits worked out above, so that 200 + 1 + 58 would no longer be 259.
  ASSERT_EQ(programs().path().find(' '), std::string::npos) << "the command-line lengths count no quotes";
  for (const Case& c : cases) {
    fcgitest::PrivateRegistry registry;
    ASSERT_TRUE(registry.ok());
    c.setup(registry);
    ProgramRun run = check(registry);
    EXPECT_EQ(run.exitCode, c.exitCode) << "line " << c.line << "\n" << run.output;
    EXPECT_TRUE(holdsInOrder(section(run.output, c.section), c.expected)) << "line " << c.line << "\n" << run.output;
  }
}

// Who holds a port is told when the system says; else that it does not.
TEST(CheckReport, HolderOfAPortInUse) {
  // A batch file is the pool's program, so the checker has no running process of that name to take
  // for the pool's own, and the held port is an error.
  fcgitest::PrivateRegistry registry;
  poolOf(registry, "tcp", "localhost:" + heldPort().port(), program("run.bat"));
  ProgramRun run = check(registry);
  ASSERT_EQ(run.exitCode, 1) << run.output;
  std::vector<std::string> lines = section(run.output, "findings");
  // heldPort() belongs to this process, so its process id is the one that a system which names the
  // holder must give.
  const std::string self = "held by check_report_test.exe (process " + std::to_string(::GetCurrentProcessId()) + ")";
  EXPECT_TRUE(holds(lines, self) || holds(lines, "which process holds it, the system does not say")) << run.output;
}

// A live server's own pool holds its port: a note, not an error (the check of a running
// configuration). Where the system does not say who holds a port, a running process of the pool's
// program tells it.
TEST(CheckReport, PortHeldByThePoolsOwnProgram) {
  fcgitest::PrivateRegistry registry;
  // The pool's program carries the name of this test, which holds the port itself. To the checker
  // that looks like a configuration whose server is running.
  poolOf(registry, "tcp", "localhost:" + heldPort().port(), binFolder() + "\\check_report_test.exe");
  ProgramRun run = check(registry);
  std::vector<std::string> lines = section(run.output, "findings");
  // The process named is this one, or (where the system keeps the holder to itself) one of the
  // test processes that run beside it.
  const std::string end = ", this pool's own program: a server of this configuration runs now (a second one would "
                          "find the port in use)";
  const std::string endInferred = ", this pool's own program, runs: a server of this configuration runs now (a second "
                                  "one would find the port in use)";
  const std::string port = "tcp: TCP port " + heldPort().port();
  // The size is compared first, because the subtraction is unsigned and would wrap for a text
  // shorter than the tail.
  auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Only the start and the end of the note are compared. The process id between them is left open,
  // because it need not be this process's.
  bool noted = false;
  for (const std::string& l : lines)
    noted = noted || (l.rfind(port + " is held by check_report_test.exe (process ", 0) == 0 && endsWith(l, end)) ||
            (l.rfind(port + " is in use, and check_report_test.exe (process ", 0) == 0 && endsWith(l, endInferred));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The result line must also say that there are no errors or warnings, so the note is the only
  // kind of finding allowed.
  EXPECT_TRUE(noted && holdsInOrder(lines, {"Notes (1)", kNoFindings})) << run.output;
}

// Exit code 2 means that no check was made, as distinct from 0 and 1, which are results. The usage
// text must follow the message, so the caller sees the meaning of the codes.
TEST(CheckReport, UnknownArgumentIsRefused) {
  ProgramRun run = runProgram("\"" + kPresent + "\" --verbose");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("fcgicheck: unknown argument --verbose"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Exit code: 0 no errors"), std::string::npos) << run.output;
}

TEST(CheckReport, TableOrderAndCountOfLoadedApplications) {
  fcgitest::PrivateRegistry registry;
  pool(registry, "a1", "p1");
  pool(registry, std::string(31, 'b'), "p2");
  // A subkey with a value but no AppPath. Together with the 32-character name it puts two subkeys
  // that do not load between two that do.
  registry.setString("b2-noapp", "Args", "x");
  pool(registry, std::string(32, 'b'), "p3");
  pool(registry, "c1", "p4");
  ProgramRun run = check(registry);
  ASSERT_EQ(run.exitCode, 1) << run.output;
  // Collects the headings of the pools in the order printed. The indent of 2 keeps out deeper
  // lines that hold the same words.
  std::vector<std::string> headings;
  for (const Line& line : linesOf(run.output))
    if (line.indent == 2 && line.text.find(": pool on") != std::string::npos) headings.push_back(line.text);
  EXPECT_EQ(headings, (std::vector<std::string>{"a1: pool on named pipe \\\\.\\pipe\\FastCGI\\p1",
                                                std::string(31, 'b') + ": pool on named pipe \\\\.\\pipe\\FastCGI\\p2",
                                                "c1: pool on named pipe \\\\.\\pipe\\FastCGI\\p4"}))
      << run.output;
  // The count covers the three loaded applications, not the five subkeys.
  EXPECT_NE(run.output.find("Applications, in table order (3)"), std::string::npos) << run.output;
  EXPECT_TRUE(holds(section(run.output, "left out"), "b2-noapp: AppPath missing")) << run.output;
}

TEST(CheckReport, NoRootKey) {
  fcgitest::PrivateRegistry registry;
  // Takes away the FASTCGI key that the fixture made, while the root above it stays. RegDeleteKeyA
  // refuses a key that has subkeys, so no application may be added before this.
  ASSERT_EQ(::RegDeleteKeyA(HKEY_LOCAL_MACHINE, registry.fastcgiKey().c_str()), ERROR_SUCCESS);
  ProgramRun run = check(registry);
  EXPECT_EQ(run.exitCode, 0);
  // The whole output is compared, without linesOf(), so here the indents, the empty line and the
  // end of the report are fixed as well. A change of layout shows up in this test first.
  EXPECT_EQ(run.output, "HKLM\\" + registry.fastcgiKey() +
                            " does not exist: the module loads no application (MaxPostData 0, no CustomVars)\n\n"
                            "Warnings (1)\n"
                            "  no application is configured: the module serves no request\n"
                            "    fix: add a subkey per application below HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI (the "
                            "README's configuration reference)\n"
                            "Result: no errors, 1 warning\n");
}

// A root that does not exist is refused as a wrong argument, with exit code 2. That differs from a
// root that exists but has no FASTCGI key, which is a valid, empty configuration with exit code 0.
TEST(CheckReport, UnknownRegistryRootIsRefused) {
  ProgramRun run = runProgram("\"" + kPresent + "\" --registry-root SOFTWARE\\FcgiTests\\no-such-key-here");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("fcgicheck: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\FcgiTests\\no-such-key-here"),
            std::string::npos)
      << run.output;
}

// The check builds the pools' records only: no process listens on a pool's pipe afterwards,
// although its executable is a FastCGI application that would.
TEST(CheckReport, StartsNoProcess) {
  fcgitest::PrivateRegistry registry;
  // The process id keeps the pipe's name apart from that of another run of this test, whose server
  // would otherwise answer.
  std::string bindPath = "check-" + std::to_string(::GetCurrentProcessId());
  registry.setString("echo.fcgi", "AppPath", binFolder() + "\\echo.exe");
  registry.setString("echo.fcgi", "BindPath", bindPath);
  // A real load would start two processes for this pool at once, so a checker that loaded too much
  // would leave something to find.
  registry.setDword("echo.fcgi", "StartServers", 2);
  ProgramRun run = check(registry);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(holds(section(run.output, "echo.fcgi"), "AppPath " + binFolder() + "\\echo.exe (exists)")) << run.output;
  std::string pipe = "\\\\.\\pipe\\FastCGI\\" + bindPath;
  win::UniqueFile client(::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  // Read directly after the open, before another call can replace the error code.
  DWORD error = ::GetLastError();
  EXPECT_FALSE(client.valid());
  // The code must be "not found": a pipe whose instances are all busy also refuses the open, with
  // another error, and would mean that something listens.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The report against the module's own load of the same registry, in this process: the same
// applications in the same order, with the same counts and endpoints. The executables are absent,
// so the module's load starts nothing either.
TEST(CheckReport, AgreesWithTheModulesLoad) {
  fcgitest::PrivateRegistry registry;
  registry.setDword("", "StartServers", 3);
  // Each of these module-wide values takes another way through the load: 3 is used as stored, this
  // 0 counts as missing, and the Timeout below has the wrong type. The end of the test compares
  // all three with what the module made of them.
  registry.setDword("", "MaxServers", 0);
  registry.setRaw("", "Timeout", REG_SZ, std::string("9\0", 2));
  const char* names[] = {".php", "a-pool", "b-tcp", "c-skipped", "d-pool"};
  for (const char* name : names) registry.setString(name, "AppPath", kAbsent);
  // Replaces the AppPath just written by the loop with one of a type that does not count, so this
  // subkey must be missing on both sides.
  registry.setRaw("c-skipped", "AppPath", REG_EXPAND_SZ, std::string("x\0", 2));
  registry.setString("a-pool", "BindPath", "pa");
  registry.setDword("a-pool", "StartServers", 6);
  registry.setString("b-tcp", "BindPath", "localhost:1");
  registry.setDword("b-tcp", "IncrementServers", 0);
  registry.setDword("b-tcp", "Timeout", 12);
  registry.setString("d-pool", "BindPath", "pd");
  registry.setDword("d-pool", "MaxServers", 2);
  // A StartServers of 0 is kept and not replaced by the module-wide 3, so the two sides must agree
  // on 0 here.
  registry.setDword(".php", "StartServers", 0);
  ProgramRun run = check(registry);
  ASSERT_EQ(run.exitCode, 1) << run.output;

  std::vector<std::string> loaded;
  {
    // The override lasts to the end of this block, so it covers the manager's start, which reads
    // the registry, and not the rest of the test.
    auto scope = registry.overrideLocalMachine();
    ASSERT_TRUE(scope.active());
    startApplicationManager();
  }
  ASSERT_NE(currentManager(), nullptr);
  // Walks the module's table in its own order and looks up each application in the report by name;
  // the names are collected to check the order and the left-out subkey at the end.
  for (Application* a = currentManager()->first.load(); a; a = nextApplication(a)) {
    loaded.push_back(a->name);
    std::vector<std::string> lines = section(run.output, a->name);
    ASSERT_FALSE(lines.empty()) << a->name << "\n" << run.output;
    // Compares only the start of a line, since the remark in brackets about a value's source
    // varies. The blank and bracket after each number end it, so "Timeout 1 (" does not match a
    // line with "Timeout 12 (".
    auto startsWith = [&](const std::string& prefix) {
      for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    };
    // In the loaded table an empty bind path marks a template, and the report's heading must make
    // the same distinction.
    EXPECT_TRUE(startsWith(std::string(a->name) + ": " + (a->bindPath[0] ? "pool on" : "template for"))) << a->name;
    EXPECT_TRUE(startsWith("StartServers " + std::to_string(a->startServers) + " (")) << a->name;
    EXPECT_TRUE(startsWith("IncrementServers " + std::to_string(a->incrementServers) + " (")) << a->name;
    EXPECT_TRUE(startsWith("MaxServers " + std::to_string(a->maxServers) + " (")) << a->name;
    EXPECT_TRUE(startsWith("Timeout " + std::to_string(a->timeout) + " (")) << a->name;
    EXPECT_TRUE(startsWith("AppPath " + std::string(a->appPath) + " (")) << a->name;
  }
  // The numbers come from the settings that the module's load left behind, and the remarks about
  // their source are fixed: one value stored, one 0 that counts as missing, one of the wrong type
  // shown as a plain default.
  std::vector<std::string> module = section(run.output, "module");
  EXPECT_TRUE(holds(module, "StartServers " + std::to_string(globalSettings.startServers) + " (registry)"));
  EXPECT_TRUE(holds(module, "MaxServers " + std::to_string(globalSettings.maxServers) +
                                " (default; the stored 0 counts as missing)"));
  EXPECT_TRUE(holds(module, "Timeout " + std::to_string(globalSettings.timeout) + " (default)"));
  // Comes after the last use of the table. The names in the list are strings of their own, so they
  // can still be compared once the manager has stopped.
  stopApplicationManager();
  EXPECT_EQ(loaded, (std::vector<std::string>{".php", "a-pool", "b-tcp", "d-pool"}));
  EXPECT_NE(run.output.find("Applications, in table order (4)"), std::string::npos) << run.output;
}

}  // namespace
