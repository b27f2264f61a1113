/*
 * Runs a web server on a throwaway configuration and tracks the application processes its pools
 * start. A site is configured first and then started; requests go to its port. Processes report
 * through files named after their pid in a folder passed by environment variable, and the site
 * turns those file names back into pids. Listing started processes also opens a handle to each,
 * which later checks for running, exit code and termination depend on. The free functions prepare
 * ports, names and query text, and take answers apart.
 */
#include "tests/e2e/e2e_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/support/poll_until.h"

namespace e2e {

std::string appPath() { return fcgitest::programFolder() + "\\e2e_app.exe"; }
std::string echoPath() { return fcgitest::programFolder() + "\\echo.exe"; }
std::string threadedPath() { return fcgitest::programFolder() + "\\threaded.exe"; }

// Binding to port 0 makes the system choose a free port, which getsockname then reads back. The
// probe socket closes on return, so another program may take the port before the caller does.
int freeTcpPort() {
  static const bool winsock = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock) return 0;
  win::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  int size = sizeof address;
  if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// The pid separates concurrent test processes, the tick count separates runs that get the same
// pid, and the counter separates calls within one process.
std::string uniqueBindPath(const char* stem) {
  static std::atomic<unsigned> counter{0};
  return std::string("e2e-") + stem + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
}

std::string hostForm(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string percentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into kHex. A slash,
  // 0x2F, becomes "%2F". A plus sign has to be encoded too, because e2e_app.exe decodes a bare one
  // as a space.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string patternBytes(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  std::mt19937 random(seed);
  // The first 256 bytes count from 0 to 255, so every byte value occurs only when count is at
  // least 256.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i < 256 ? i : random());
  return bytes;
}

namespace {

// Makes a single pass and never rescans its output, so "&amp;lt;" becomes the text "&lt;" and not
// "<".
std::string unescaped(const std::string& html) {
  static const std::pair<const char*, char> kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < html.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      size_t length = std::char_traits<char>::length(entity);
      if (html.compare(i, length, entity) == 0) {
        out += c;
        i += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += html[i++];
  }
  return out;
}

// Empty lines are kept and a last line without a line end counts, but a final line end adds no
// empty entry: "a\n\nb" gives three lines, "a\n" gives one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::map<std::string, std::string> echoedVariables(const std::string& page) {
  std::map<std::string, std::string> variables;
  const std::string open = "<h2>CGI variables</h2>\n<pre>\n";
  size_t start = page.find(open);
  if (start == std::string::npos) return variables;
  start += open.size();
  size_t end = page.find("</pre>", start);
  for (const std::string& line : lines(page.substr(start, end - start))) {
    std::string entry = unescaped(line);
    // Splitting at the first equals sign keeps later ones in the value: "QUERY_STRING=a=1&amp;b=2"
    // yields the value "a=1&b=2".
    size_t equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

DWORD pidInAnswer(const std::string& body) {
  if (body.compare(0, 4, "pid=") != 0) return 0;
  return static_cast<DWORD>(std::strtoul(body.c_str() + 4, nullptr, 10));
}

ProcessWatch::~ProcessWatch() {
  for (auto& [pid, process] : processes_)
    if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 99);
      WaitForSingleObject(process.get(), 5000);
    }
}

// A process that has already gone cannot be opened and stays unwatched without an error. While the
// handle is held, Windows does not give the pid to another process.
void ProcessWatch::watch(DWORD pid) {
  if (processes_.count(pid)) return;
  win::UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
  if (process) processes_.emplace(pid, std::move(process));
}

HANDLE ProcessWatch::handleOf(DWORD pid) const {
  auto found = processes_.find(pid);
  return found == processes_.end() ? nullptr : found->second.get();
}

bool ProcessWatch::running(DWORD pid) const {
  HANDLE process = handleOf(pid);
  return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Returns false for a pid that is not watched as well as on a timeout, and then leaves exitCode
// untouched.
bool ProcessWatch::waitForEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode) const {
  HANDLE process = handleOf(pid);
  if (!process || WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (exitCode) *exitCode = code;
  return true;
}

bool ProcessWatch::terminate(DWORD pid) {
  HANDLE process = handleOf(pid);
  return process && TerminateProcess(process, 9) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
}

Site::Site() { SetEnvironmentVariableA("E2E_PID_FOLDER", pidFolder_.path().c_str()); }

// Members go in reverse order of declaration, so after the server has stopped, leftover processes
// are terminated before the folder they report to is destroyed.
Site::~Site() {
  if (server_) server_->stop();
}

bool Site::start(std::vector<std::string> extraArgs) {
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.registryRoot = registry.root();
  options.extraArgs = std::move(extraArgs);
  server_ = std::make_unique<fcgitest::HostServer>(options);
  return server_->ok();
}

std::string Site::diagnostics() const {
  if (!server_) return "server not started";
  return server_->error() + "\nserver stderr:\n" + server_->stderrText();
}

std::string Site::serverErrors() const {
  std::string text = server_ ? server_->stderrText() : std::string();
  std::string out;
  // Drops a carriage return only when a line feed follows; a lone one stays in the text.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool Site::addAppPool(const std::string& name, const std::string& bindPath, uint32_t startServers,
                      uint32_t maxServers) {
  return registry.setString(name, "AppPath", appPath()) && registry.setString(name, "BindPath", bindPath) &&
         registry.setDword(name, "StartServers", startServers) && registry.setDword(name, "MaxServers", maxServers) &&
         docroot.write(name, "");
}

fcgitest::HttpResponse Site::get(std::string_view target, std::string_view extraHeaders) const {
  return fcgitest::httpExchange(port(), fcgitest::getRequest(target, extraHeaders));
}

// Each line in extraHeaders must end with CR LF, since the blank line that closes the header
// follows directly.
fcgitest::HttpResponse Site::post(std::string_view target, std::string_view body, std::string_view extraHeaders) const {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n";
  request += body;
  return fcgitest::httpExchange(port(), request);
}

std::vector<DWORD> Site::reportedWithSuffix(const char* suffix) const {
  std::vector<std::pair<ULONGLONG, DWORD>> found;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((pidFolder_.path() + "\\*" + suffix).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return {};
  do {
    std::string name = entry.cFileName;
    if (name.size() < std::strlen(suffix) || name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix))
      continue;  // the pattern also matches the ".tmp" files being written
    // Joins the two halves into one number, so that sorting the pairs orders them by creation
    // time, then by pid on a tie.
    ULONGLONG created = (static_cast<ULONGLONG>(entry.ftCreationTime.dwHighDateTime) << 32) |
                        entry.ftCreationTime.dwLowDateTime;
    // Parsing stops at the dot, so "1234.pid" gives 1234.
    found.emplace_back(created, static_cast<DWORD>(std::strtoul(name.c_str(), nullptr, 10)));
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  std::sort(found.begin(), found.end());
  std::vector<DWORD> pids;
  for (const auto& [created, pid] : found) pids.push_back(pid);
  return pids;
}

std::vector<DWORD> Site::startedPids() {
  std::vector<DWORD> pids = reportedWithSuffix(".pid");
  for (DWORD pid : pids) processes_.watch(pid);
  return pids;
}

std::vector<DWORD> Site::livePids() {
  std::vector<DWORD> live;
  // Going through startedPids first puts newly reported processes under watch; without that,
  // running would return false for them.
  for (DWORD pid : startedPids())
    if (processes_.running(pid)) live.push_back(pid);
  return live;
}

std::string Site::argumentOf(DWORD pid) const {
  return fcgitest::readFile(pidFolder_.path() + "\\" + std::to_string(pid) + ".pid");
}

// Returns the oldest reporter. Markers are not removed here, so once one exists, a later call
// returns that same pid at once; busyPids shows the others.
DWORD Site::waitForBusy(DWORD timeoutMs) {
  DWORD pid = 0;
  waitUntil(
      [&] {
        std::vector<DWORD> busy = reportedWithSuffix(".busy");
        pid = busy.empty() ? 0 : busy.front();
        return pid != 0;
      },
      timeoutMs);
  return pid;
}

}  // namespace e2e
