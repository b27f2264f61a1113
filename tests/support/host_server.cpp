#include "tests/support/host_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fcgitest {

// The server's stdout, collected by a reader thread. Processes the module starts may inherit
// the pipe and keep it open after the server ends, so the reader is detached and shares this
// state instead of being joined.
struct HostServer::Output {
  // Guards text and ended. The pipe is read by the collecting thread without it, so a blocked read
  // does not hold up stdoutText.
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  // Set when reading stops, which takes every write end of the pipe to be closed or a read to
  // fail; it does not by itself say that the process has exited.
  bool ended = false;
  win::UniqueFile pipe;
};

namespace {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged. An empty
// argument needs quotes too, or it would vanish from the command line.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote: there n of them become 2n+1, the last one
    // escaping the quote. Before other characters they stay as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

int listeningPort(const std::string& text) {
  const std::string marker = "listening on 127.0.0.1:";
  size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  // A read from the pipe can end in the middle of the number. Waiting for the line end keeps 49152
  // from being taken as 491.
  size_t end = text.find('\n', at);
  if (end == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + marker.size());
}

// Takes the shared pointer by value, so the state outlives the HostServer for as long as this
// thread still reads.
void collect(std::shared_ptr<HostServer::Output> output) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(output->pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> lock(output->mutex);
    output->text.append(buffer, got);
    output->changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(output->mutex);
  output->ended = true;
  output->changed.notify_all();
}
std::string variableName(const std::string& entry) {
  // The search starts at 1 because Windows keeps per-drive folders in entries such as
  // "=C:=C:\work", whose name begins with an equals sign. Upper-casing then makes "Temp" and
  // "TEMP" the same name, as Windows treats them.
  std::string name = entry.substr(0, entry.find('=', 1));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return name;
}

// This process's environment with `overrides` in place of the entries of the same names, as a
// block for CreateProcess; empty when there is nothing to override.
std::string environmentBlock(const std::vector<std::string>& overrides) {
  // An empty result makes the constructor pass null to CreateProcessA, and the child then inherits
  // this process's environment.
  if (overrides.empty()) return {};
  std::vector<std::string> names;
  for (const std::string& entry : overrides) names.push_back(variableName(entry));
  std::string block;
  char* strings = ::GetEnvironmentStringsA();
  // The block is a run of null-terminated strings that ends with an empty one.
  for (const char* p = strings; p && *p; p += std::strlen(p) + 1) {
    std::string entry(p);
    bool replaced = false;
    for (const std::string& name : names) replaced = replaced || variableName(entry) == name;
    if (!replaced) block.append(entry).push_back('\0');
  }
  if (strings) ::FreeEnvironmentStringsA(strings);
  for (const std::string& entry : overrides) block.append(entry).push_back('\0');
  // The extra null ends the block; CreateProcessA has no other way to know its length.
  block.push_back('\0');
  return block;
}

}  // namespace

HostServer::HostServer(HostOptions options) : output_(std::make_shared<Output>()) {
  docroot_ = options.docroot.empty() ? scratch_.file("docroot") : options.docroot;
  if (options.docroot.empty()) scratch_.makeDir("docroot");
  std::string module = options.module.empty() ? programFolder() + "\\fastcgi.dll" : options.module;
  stderrPath_ = scratch_.file("stderr.txt");

  std::string commandLine = quoted(programFolder() + "\\nshttpd.exe") + " --port 0 --docroot " + quoted(docroot_) +
                            " --module " + quoted(module) + " --exit-on-stdin-eof";
  if (!options.registryRoot.empty()) commandLine += " --registry-root " + quoted(options.registryRoot);
  for (const std::string& arg : options.extraArgs) commandLine += " " + quoted(arg);

  // Makes the handles created below inheritable, which the child needs in order to receive them as
  // its standard streams.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueFile stdinRead, stdoutWrite;
  if (!::CreatePipe(stdinRead.put(), stdinWrite_.put(), &inheritable, 0) ||
      !::CreatePipe(output_->pipe.put(), stdoutWrite.put(), &inheritable, 0)) {
    error_ = "cannot create pipes";
    return;
  }
  // Our ends stay ours: a child holding them would keep the server's stdin open for ever.
  ::SetHandleInformation(stdinWrite_.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output_->pipe.get(), HANDLE_FLAG_INHERIT, 0);
  // The sharing flags let the file be read while the server still has it open for writing.
  win::UniqueFile stderrFile(::CreateFileA(stderrPath_.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!stderrFile) {
    error_ = "cannot create " + stderrPath_;
    return;
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdinRead.get();
  startup.hStdOutput = stdoutWrite.get();
  startup.hStdError = stderrFile.get();
  std::string environment = environmentBlock(options.environment);
  if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                        environment.empty() ? nullptr : environment.data(), nullptr, &startup,
                        process_.put())) {
    error_ = "cannot start " + commandLine + " (error " + std::to_string(::GetLastError()) + ")";
    return;
  }
  // The child has its own copies now. If this process kept the write end of stdout, the reader
  // would never see the output end.
  stdinRead.reset();
  stdoutWrite.reset();
  stderrFile.reset();
  std::thread(collect, output_).detach();

  std::unique_lock<std::mutex> lock(output_->mutex);
  // The condition is tested under the lock before the first wait, so output that came earlier is
  // not missed. The result is false only when the time runs out with neither a port nor an end.
  bool seen = output_->changed.wait_for(lock, std::chrono::milliseconds(options.startTimeoutMs), [&] {
    return listeningPort(output_->text) > 0 || output_->ended;
  });
  port_ = listeningPort(output_->text);
  if (!port_)
    error_ = seen ? "nshttpd ended before listening: " + output_->text : "nshttpd did not report listening in time";
}

HostServer::~HostServer() { stop(); }

bool HostServer::writeInput(const std::string& text) {
  DWORD written = 0;
  return stdinWrite_ && ::WriteFile(stdinWrite_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

bool HostServer::running() const {
  // A wait of zero milliseconds only polls: a timeout means the process has not exited.
  return process_.get().hProcess && ::WaitForSingleObject(process_.get().hProcess, 0) == WAIT_TIMEOUT;
}

int HostServer::stop(int timeoutMs) {
  if (stopped_ || !process_.get().hProcess) return exitCode_;
  stopped_ = true;
  // The server was started with --exit-on-stdin-eof, so this is its signal to end and has to come
  // before the wait.
  stdinWrite_.reset();
  HANDLE process = process_.get().hProcess;
  if (::WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
    // Stands for the kill in place of the code 1 given to TerminateProcess, which a server could
    // also return itself.
    exitCode_ = -1;
    return exitCode_;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  exitCode_ = static_cast<int>(code);
  return exitCode_;
}

std::string HostServer::stdoutText() const {
  std::lock_guard<std::mutex> lock(output_->mutex);
  return output_->text;
}

std::string HostServer::stderrText() const { return readFile(stderrPath_); }

}  // namespace fcgitest
