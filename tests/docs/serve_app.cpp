// serve_app.exe APP: serves one request through the module to the FastCGI program APP, which a
// pool of its own starts (nshttpd.exe and fastcgi.dll beside this program, a private registry).
// Prints the status and body; the exit status is 0 when the program answered 200 with a text body.
//
//   registry  FASTCGI\.readme: AppPath APP, BindPath readme-<pid>, StartServers 1
//   request   GET /hello.readme (an empty file of the document root)
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve_app APP.exe\n");
    return 2;
  }
  fcgitest::TempDir docroot;
  fcgitest::PrivateRegistry registry;
  const std::string bindPath = "readme-" + std::to_string(::GetCurrentProcessId());
  if (!docroot.write("hello.readme", "") || !registry.ok() || !registry.setString(".readme", "AppPath", argv[1]) ||
      !registry.setString(".readme", "BindPath", bindPath) || !registry.setDword(".readme", "StartServers", 1)) {
    std::fprintf(stderr, "serve_app: cannot prepare the document root and the registry\n");
    return 1;
  }
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.registryRoot = registry.root();
  fcgitest::HostServer server(options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve_app: %s\n%s", server.error().c_str(), server.stderrText().c_str());
    return 1;
  }
  fcgitest::HttpResponse response =
      fcgitest::httpExchange(server.port(), fcgitest::getRequest("/hello.readme"), false, 60000);
  server.stop();
  std::printf("status %d, body: %s\n", response.status, response.body.c_str());
  const std::string* type = response.header("content-type");
  bool answered = response.status == 200 && type && type->rfind("text/plain", 0) == 0 && !response.body.empty();
  if (!answered) std::fprintf(stderr, "serve_app: the program did not answer; the server said:\n%s", server.stderrText().c_str());
  return answered ? 0 : 1;
}
