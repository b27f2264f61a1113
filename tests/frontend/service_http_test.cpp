// Real HTTP requests to nshttpd.exe with the module loaded: the road to the Service function and back.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "os_win32/unique_handles.h"
#include "tests/exchange/host_call.h"

namespace {

// The result keeps its trailing backslash, so file names are appended to it directly.
std::string binFolder() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1);
}

// nshttpd.exe on a port of its choosing with fastcgi.dll, which sees a registry of its own with no
// application in it; the server ends when its standard input closes.
class Server {
 public:
  // The process id in the key's name keeps test programs that run at the same time apart. If the
  // process cannot be started, port_ stays 0, which the test checks before it sends anything.
  Server() : registryRoot_("SOFTWARE\\exchange-e2e-" + std::to_string(GetCurrentProcessId())) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win::UniqueFile outRead, outWrite, inRead;
    CreatePipe(outRead.put(), outWrite.put(), &inherit, 0);
    CreatePipe(inRead.put(), stdinWrite_.put(), &inherit, 0);
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    // The server must not inherit this end: with a copy of its own, its standard input would not
    // end when the test closes this one.
    SetHandleInformation(stdinWrite_.get(), HANDLE_FLAG_INHERIT, 0);
    std::string bin = binFolder();
    std::string docroot = bin;
    // In a Windows command line a backslash right before a closing quote escapes that quote, so
    // the folder's last one is taken off when the path is longer than a drive root.
    if (docroot.size() > 3) docroot.pop_back();
    std::string command = "\"" + bin + "nshttpd.exe\" --port 0 --docroot \"" + docroot + "\" --module \"" + bin +
                          "fastcgi.dll\" --service FCGIServiceHandler --authtrans FCGIAuthTransHandler --exit-on-stdin-eof" +
                          " --registry-root \"" + registryRoot_ + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, process_.put()))
      return;
    // With this copy of the write end still open, the read below would wait forever if the server
    // ended without printing a line.
    outWrite.reset();
    std::string line;
    char c;
    DWORD got = 0;
    while (ReadFile(outRead.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port_ = std::stoi(line.substr(prefix.size()));
  }
  ~Server() {
    // Closing the pipe asks the server to end by itself. It gets 10 s before it is terminated, and
    // its registry key is removed after that.
    stdinWrite_.reset();
    if (process_.get().hProcess && WaitForSingleObject(process_.get().hProcess, 10000) != WAIT_OBJECT_0)
      TerminateProcess(process_.get().hProcess, 1);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, registryRoot_.c_str());
  }
  int port() const { return port_; }

  // Sends one request and reads until the server closes the connection, so the request should be
  // HTTP/1.0 or ask for the close. A failed connection gives an empty reply.
  std::string exchange(const std::string& request) const {
    testing_host::startWinsock();
    win::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port_));
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    send(s.get(), request.data(), static_cast<int>(request.size()), 0);
    // Ends the sending side alone; the reply can still be read.
    shutdown(s.get(), SD_SEND);
    std::string reply;
    char buffer[4096];
    for (int n; (n = recv(s.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    return reply;
  }

 private:
  std::string registryRoot_;
  win::UniqueProcessInfo process_;
  win::UniqueFile stdinWrite_;
  int port_ = 0;
};

TEST(ServiceOverHttp, UnroutedRequestsAreAnsweredByTheHostWith404) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const char* requests[] = {
      "GET /app.fcgi HTTP/1.0\r\n\r\n",
      "GET /no/such/file?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "POST /app.fcgi HTTP/1.0\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
  };
  for (const char* request : requests) {
    std::string reply = server.exchange(request);
    // Searching backwards from position 0 can match at the start and nowhere else, so this tests
    // how the reply begins.
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << request << "\n" << reply;
  }
}

}  // namespace
