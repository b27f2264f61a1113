// The real module in the real host: an HTTP request reaches FCGIServiceHandler and its answer
// comes back. With no application configured, every request ends in the host's 404.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

TEST(FastcgiInHost, UnroutedRequestsGet404AndTheHostGoesOnServing) {
  fcgitest::TempDir docroot;
  ASSERT_TRUE(docroot.write("hello.fcgi", ""));
  fcgitest::PrivateRegistry registry;
  ASSERT_TRUE(registry.ok());
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.registryRoot = registry.root();
  fcgitest::HostServer server(options);
  ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();

  fcgitest::HttpConnection connection(server.port());
  for (const std::string& request :
       {fcgitest::getRequest("/hello.fcgi"), fcgitest::getRequest("/missing.fcgi/info?q=1"),
        std::string("POST /hello.fcgi HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody")}) {
    ASSERT_TRUE(connection.send(request));
    fcgitest::HttpResponse r;
    ASSERT_TRUE(connection.readResponse(r)) << r.raw;
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_EQ(r.body, "404 Not Found\n");
  }
  fcgitest::HttpResponse fresh = fcgitest::httpExchange(server.port(), fcgitest::getRequest("/"));
  EXPECT_EQ(fresh.status, 404);
  EXPECT_EQ(server.stop(), 0) << server.stderrText();
}

}  // namespace
