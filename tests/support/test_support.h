// fcgi_test_support: run the product for real in a test (Windows only; link `fcgi_test_support`).
// The one set of helpers of every test folder (tests/appmgr/test_support.h names them for its tests).
//
//   TempDir          a fresh folder, removed with everything in it when the owner goes
//                    (makeTempFolder, removeTree: one the caller removes)
//   PrivateRegistry  HKLM\SOFTWARE\FcgiTests\<unique>\SOFTWARE\FASTCGI with the values you set,
//                    the whole tree deleted afterwards; root() is what --registry-root takes, and
//                    overrideLocalMachine() makes it this process's own HKLM
//   processes        isProcessAlive, waitForProcessEnd, terminateProcess, runCaptured, uniqueName
//   waitUntil        a bounded wait on a condition that says what it waited for when it gives up
//                    (wait_until.h; pollUntil in poll_until.h for programs without GoogleTest)
//   HostServer       nshttpd.exe in a child process, on a free port, stopped by closing its stdin
//                    (the module's unload runs at the process end); stderr() is its diagnostics
//   HttpConnection   raw HTTP over a loopback socket: send any bytes, read whole responses
//   waitUntil        polls a condition with a bound: the way to wait for anything
//
// A typical end-to-end test:
//
//   fcgitest::TempDir docroot;
//   docroot.write("hello.fcgi", "");                        // a file for routing to find
//   fcgitest::PrivateRegistry registry;
//   registry.setString("hello.fcgi", "AppPath", docroot.file("app.exe"));
//   registry.setDword("", "MaxPostData", 0);                // "" is the FASTCGI key itself
//   fcgitest::HostOptions options;
//   options.docroot = docroot.path();                       // module: fastcgi.dll beside the test
//   options.registryRoot = registry.root();
//   fcgitest::HostServer server(options);
//   ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
//   fcgitest::HttpResponse response = fcgitest::httpExchange(server.port(),
//       "GET /hello.fcgi HTTP/1.1\r\nHost: localhost\r\n\r\n");
//   EXPECT_EQ(response.status, 200);
//   // ~HostServer stops the server before ~PrivateRegistry deletes its keys.
//
// Everything waits with generous bounds and gives up cleanly: a hung server makes the test fail,
// never hang.
#pragma once

#include "tests/support/host_server.h"
#include "tests/support/http_client.h"
#include "tests/support/private_registry.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
