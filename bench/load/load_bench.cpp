// Load through the whole product: nshttpd with fastcgi.dll, a pipe pool and a TCP pool of
// echo.exe, many concurrent keep-alive clients.
//
//   load_bench.exe [--requests N] [--clients C]        (defaults 100000 and 64)
//
// Every request carries a token of its own and is checked against its answer: even requests are
// POST ...?raw with the token as body (the answer must be the body, byte for byte), odd ones GET
// with the token as query (the page must list QUERY_STRING=<token>). Half go to each pool. The
// server's handle count and memory are sampled after the first 10% (10,000 of the default) and
// at the end; the children are counted while it runs and after it has stopped.
// Exit code 0 only when no response was lost or mixed up and nothing was left behind.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/process_watch.h"
#include "tests/support/test_support.h"

namespace {

struct Settings {
  long requests = 100000;
  int clients = 64;
};

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) s.requests = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) s.clients = std::atoi(argv[i + 1]);
  }
  return s;
}

// A TCP port nobody listens on right now, for the TCP pool.
int freePort() {
  win::UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  int length = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Growth that is no leak: request threads and pool processes come and go with the load.
constexpr DWORD kHandleSlack = 100;
constexpr size_t kMemorySlack = 8 * 1048576;

struct Sample {
  long requests;
  DWORD handles;
  fcgitest::MemoryFigures memory;
  size_t children;
};

struct Tally {
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> good{0};
  std::atomic<long> wrong{0};     // a complete answer that is not this request's
  std::atomic<long> failed{0};    // no complete answer, or a status other than 200
  std::atomic<long> resent{0};  // sent again on a fresh connection: the kept one had closed
  std::mutex reportLock;
  int reported = 0;
};

struct Exchange {
  std::string request;
  std::string expected;  // the whole body (raw) or a line the page must hold
  bool exactBody;
};

Exchange exchangeFor(long n) {
  const bool tcp = (n / 2) % 2 == 1;
  const std::string script = tcp ? "/tcp.fcgi" : "/pipe.fcgi";
  const std::string token = "req-" + std::to_string(n) + "-" + std::to_string(n * 7919 % 100003);
  if (n % 2 == 0) {
    return {"POST " + script + "?raw HTTP/1.1\r\nHost: load\r\nContent-Length: " + std::to_string(token.size()) +
                "\r\n\r\n" + token,
            token, true};
  }
  return {fcgitest::getRequest(script + "?" + token), "QUERY_STRING=" + token + "\n", false};
}

void report(Tally& tally, long n, const Exchange& e, const fcgitest::HttpResponse& r, const char* what) {
  std::lock_guard<std::mutex> lock(tally.reportLock);
  if (tally.reported++ >= 10) return;
  std::printf("request %ld %s: status %d, expected %s, got %.200s\n", n, what, r.status, e.expected.c_str(),
              r.body.c_str());
}

void client(int port, Tally& tally, long total) {
  std::unique_ptr<fcgitest::HttpConnection> connection;
  for (long n; (n = tally.next.fetch_add(1)) < total;) {
    Exchange e = exchangeFor(n);
    fcgitest::HttpResponse r;
    bool complete = false;
    // A kept connection the server has closed meanwhile is replaced once; the request is sent
    // again only when nothing of an answer arrived on the old one.
    for (int attempt = 0; attempt < 2 && !complete; ++attempt) {
      if (attempt > 0) tally.resent.fetch_add(1);
      if (!connection || !connection->connected()) connection = std::make_unique<fcgitest::HttpConnection>(port, 60000);
      complete = connection->send(e.request) && connection->readResponse(r);
      bool keep = complete && !r.closeDelimited;
      if (const std::string* c = r.header("connection")) keep = keep && *c != "close";
      if (!keep) connection.reset();
      if (!complete && !r.raw.empty()) break;
    }
    if (!complete || r.status != 200) {
      tally.failed.fetch_add(1);
      report(tally, n, e, r, "failed");
    } else if (e.exactBody ? r.body != e.expected : r.body.find(e.expected) == std::string::npos) {
      tally.wrong.fetch_add(1);
      report(tally, n, e, r, "mixed up");
    } else {
      tally.good.fetch_add(1);
    }
    tally.done.fetch_add(1);
  }
}

Sample sampleOf(const fcgitest::HostServer& server, long requests) {
  return {requests, fcgitest::handleCount(server.process(), true), fcgitest::memoryOf(server.process()),
          fcgitest::childProcesses(::GetProcessId(server.process())).size()};
}

void printSample(const char* label, const Sample& s) {
  std::printf("  %-22s %8ld requests  %5lu handles  working set %7.1f MiB  private %7.1f MiB  %zu children\n", label,
              s.requests, static_cast<unsigned long>(s.handles), s.memory.workingSet / 1048576.0,
              s.memory.privateBytes / 1048576.0, s.children);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parseArguments(argc, argv);
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);

  fcgitest::TempDir docroot;
  docroot.write("pipe.fcgi", "");
  docroot.write("tcp.fcgi", "");
  fcgitest::PrivateRegistry registry;
  const std::string echo = fcgitest::programFolder() + "\\echo.exe";
  const int tcpPort = freePort();
  registry.setString("pipe.fcgi", "AppPath", echo);
  registry.setString("pipe.fcgi", "BindPath", "load-" + std::to_string(::GetCurrentProcessId()));
  // Half the clients at a time on this pool: a busy pipe gets one retry after a second, so the
  // pool is sized for them from the start.
  const uint32_t pipeServers = static_cast<uint32_t>(settings.clients / 2 + 8);
  registry.setDword("pipe.fcgi", "StartServers", pipeServers);
  registry.setDword("pipe.fcgi", "MaxServers", pipeServers + 16);
  registry.setString("tcp.fcgi", "AppPath", echo);
  registry.setString("tcp.fcgi", "BindPath", "localhost:" + std::to_string(tcpPort));
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.registryRoot = registry.root();
  options.extraArgs = {"--threads", std::to_string(settings.clients + 16)};
  fcgitest::HostServer server(options);
  if (!server.ok()) {
    std::printf("server did not start: %s\n%s\n", server.error().c_str(), server.stderrText().c_str());
    return 1;
  }
  const DWORD serverId = ::GetProcessId(server.process());
  std::printf("load: %ld requests, %d clients, pipe pool (StartServers %u, MaxServers %u) and TCP pool "
              "(port %d, one process) of echo.exe\n",
              settings.requests, settings.clients, pipeServers, pipeServers + 16, tcpPort);

  Tally tally;
  const Sample atStart = sampleOf(server, 0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < settings.clients; ++i) clients.emplace_back(client, server.port(), std::ref(tally), settings.requests);

  // A sample after each tenth of the run; the first is the reference the end is held to.
  std::vector<Sample> samples;
  std::set<DWORD> childrenSeen;
  while (tally.done.load() < settings.requests) {
    ::Sleep(100);
    for (DWORD id : fcgitest::childProcesses(serverId)) childrenSeen.insert(id);
    const long done = tally.done.load();
    if (done < settings.requests && done >= settings.requests / 10 * static_cast<long>(samples.size() + 1))
      samples.push_back(sampleOf(server, done));
    if (!server.running()) break;
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool survived = server.running();
  const Sample atEnd = sampleOf(server, tally.done.load());

  const int exitCode = server.stop();
  const size_t left = fcgitest::waitForChildCount(serverId, 0, 30000);

  std::printf("results: %ld answered correctly, %ld mixed up, %ld failed, %ld sent again, %.1f s, %.0f requests/s\n",
              tally.good.load(), tally.wrong.load(), tally.failed.load(), tally.resent.load(), seconds,
              tally.done.load() / seconds);
  printSample("at start", atStart);
  for (const Sample& sample : samples) printSample("", sample);
  printSample("at the end", atEnd);
  const Sample reference = samples.empty() ? atStart : samples.front();
  const bool flat = atEnd.handles <= reference.handles + kHandleSlack &&
                    atEnd.memory.privateBytes <= reference.memory.privateBytes + kMemorySlack;
  std::printf("  from the first sample to the end: handles %+ld, private %+.1f MiB, working set %+.1f MiB: %s\n",
              static_cast<long>(atEnd.handles) - static_cast<long>(reference.handles),
              (static_cast<double>(atEnd.memory.privateBytes) - reference.memory.privateBytes) / 1048576.0,
              (static_cast<double>(atEnd.memory.workingSet) - reference.memory.workingSet) / 1048576.0,
              flat ? "flat" : "GROWING");
  std::printf("  server: %s, exit code %d after stop; application processes seen: %zu; left after unload: %zu\n",
              survived ? "ran throughout" : "ENDED DURING THE RUN", exitCode, childrenSeen.size(), left);
  const bool clean = flat && survived && exitCode == 0 && left == 0 && tally.good.load() == settings.requests;
  if (!clean) std::printf("server's diagnostics:\n%.3000s\n", server.stderrText().c_str());
  std::printf("load: %s\n", clean ? "PASS" : "FAIL");
  return clean ? 0 : 1;
}
