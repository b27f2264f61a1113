// The module's status page through nshttpd --status, with real pools: the processes and their ids
// after known requests, a process killed from outside counted as ended and replaced, and a pool
// whose program ends at once shown in its crash-loop wait; each page in its own format.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/appmgr/json_check.h"
#include "tests/e2e/e2e_support.h"

namespace {

constexpr char kStatusUri[] = "/fcgi-status";

class EndToEndStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.registry.ok());
    // A pool of two, a template, and a pool whose program ends at once with exit code 2: two such
    // ends in a row start a wait, which doubles with each further pair up to a minute.
    site.registry.setString("app.fcgi", "AppPath", e2e::appPath());
    site.registry.setString("app.fcgi", "BindPath", poolPath);
    site.registry.setDword("app.fcgi", "StartServers", 2);
    site.registry.setDword("app.fcgi", "MaxServers", 2);
    site.registry.setString(".e2e", "AppPath", e2e::appPath());
    site.registry.setString("crash.fcgi", "AppPath", fcgitest::programFolder() + "\\fault_app.exe");
    site.registry.setString("crash.fcgi", "Args", "exit-at-start");
    site.registry.setString("crash.fcgi", "BindPath", crashPath);
    site.registry.setDword("crash.fcgi", "StartServers", 1);
    site.registry.setDword("crash.fcgi", "MaxServers", 1);
    // An endpoint that nothing serves: a server to be started by other means (StartServers 0; its
    // AppPath is never run) that is not running.
    site.registry.setString("nobody.fcgi", "AppPath", e2e::appPath());
    site.registry.setString("nobody.fcgi", "BindPath", nobodyPath);
    site.registry.setDword("nobody.fcgi", "StartServers", 0);
    site.registry.setDword("", "RapidFailures", 2);
    site.registry.setDword("", "RapidFailureTime", 60);
    for (const char* file : {"app.fcgi", "one.e2e", "crash.fcgi", "nobody.fcgi"}) ASSERT_TRUE(site.docroot.write(file, ""));
    ASSERT_TRUE(site.start({"--status", kStatusUri})) << site.diagnostics();
  }

  fcgitest::HttpResponse page(const char* query = "") const {
    return site.get(std::string(kStatusUri) + query);
  }

  // The JSON page, parsed; the test fails when it is not a whole JSON value.
  json::Value jsonPage() const {
    fcgitest::HttpResponse r = page("?json");
    json::Value value;
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(json::parse(r.body, value)) << r.body;
    return value;
  }

  static const json::Value& applicationNamed(const json::Value& status, const std::string& name) {
    static const json::Value none;
    for (const json::Value& a : status["applications"].items)
      if (a["name"].text == name) return a;
    return none;
  }

  static std::set<DWORD> pidsOf(const json::Value& application) {
    std::set<DWORD> pids;
    for (const json::Value& p : application["processes"].items) pids.insert(static_cast<DWORD>(p["pid"].number));
    return pids;
  }

  // The pool's processes that e2e_app reported: started without an argument (an instance's have
  // their script as theirs).
  std::set<DWORD> poolPids() {
    std::set<DWORD> pids;
    for (DWORD pid : site.startedPids())
      if (site.argumentOf(pid).empty()) pids.insert(pid);
    return pids;
  }

  std::string poolPath = e2e::uniqueBindPath("status");
  std::string crashPath = e2e::uniqueBindPath("crash");
  std::string nobodyPath = e2e::uniqueBindPath("nobody");
  e2e::Site site;
};

TEST_F(EndToEndStatus, ProcessesAndIdsAfterKnownRequests) {
  ASSERT_TRUE(e2e::waitUntil([&] { return poolPids().size() == 2; }, 30000)) << site.diagnostics();
  fcgitest::HttpResponse served = site.get("/app.fcgi");
  ASSERT_EQ(served.status, 200) << site.diagnostics();
  fcgitest::HttpResponse script = site.get("/one.e2e");
  ASSERT_EQ(script.status, 200) << site.diagnostics();
  EXPECT_EQ(site.get("/nobody.fcgi").status, 502);

  // A request is counted once its answer is sent, which the client may see first.
  json::Value status;
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        status = jsonPage();
        return status["totals"]["requests_served"].number == 2;
      },
      30000))
      << status["totals"]["requests_served"].number;
  EXPECT_EQ(status["totals"]["instances"].number, 1);
  const json::Value& pool = applicationNamed(status, "app.fcgi");
  EXPECT_EQ(pool["kind"].text, "pipe");
  EXPECT_EQ(pool["bind_path"].text, poolPath);
  EXPECT_EQ(pool["program"].text, e2e::appPath());
  EXPECT_EQ(pool["processes_alive"].number, 2);
  EXPECT_EQ(pidsOf(pool), poolPids()) << "the pool's processes, by their ids";
  EXPECT_EQ(pidsOf(pool).count(e2e::pidInAnswer(served.body)), 1u);
  for (const json::Value& p : pool["processes"].items) EXPECT_EQ(p["state"].text, "running");
  EXPECT_EQ(pool["processes_ended"].number, 0);
  EXPECT_TRUE(pool["last_exit_code"].isNull());
  // The pool's figures after its one request: served by the process that answered it, on a
  // connection kept for the next.
  EXPECT_EQ(pool["requests_served"].number, 1);
  EXPECT_EQ(pool["processes_started"].number, 2);
  EXPECT_EQ(pool["connections_busy"].number, 0);
  EXPECT_EQ(pool["connections_idle"].number, 1);
  EXPECT_EQ(pool["requests_waiting"].number, 0);
  for (const char* failure : {"failed_connect", "failed_time_limit", "failed_busy", "failed_client_gone",
                              "failed_crash_loop_wait", "failed_body_too_large", "failed_other"})
    EXPECT_EQ(pool[failure].number, 0) << failure;
  for (const json::Value& p : pool["processes"].items) {
    const bool answered = static_cast<DWORD>(p["pid"].number) == e2e::pidInAnswer(served.body);
    EXPECT_EQ(p["requests_served"].number, answered ? 1 : 0) << p["pid"].number;
    EXPECT_FALSE(p["busy"].boolean) << p["pid"].number;
  }

  const json::Value& templ = applicationNamed(status, ".e2e");
  EXPECT_EQ(templ["kind"].text, "template");
  EXPECT_EQ(templ["processes"].size(), 0u);
  const json::Value* instance = nullptr;
  for (const json::Value& a : status["applications"].items)
    if (a["kind"].text == "instance") instance = &a;
  ASSERT_NE(instance, nullptr) << "the script's instance";
  EXPECT_EQ((*instance)["script"].text, site.docroot.file("one.e2e"));
  EXPECT_EQ(pidsOf(*instance), std::set<DWORD>{e2e::pidInAnswer(script.body)});
  EXPECT_EQ((*instance)["requests_served"].number, 1);

  // The failed request, under its cause, in the application's figures and the totals.
  const json::Value& nobody = applicationNamed(status, "nobody.fcgi");
  EXPECT_EQ(nobody["failed_connect"].number, 1) << site.diagnostics();
  EXPECT_EQ(nobody["requests_served"].number, 0);
  EXPECT_EQ(status["totals"]["failed_connect"].number, 1);
  EXPECT_EQ(templ["requests_served"].number, 0);
}

TEST_F(EndToEndStatus, AKilledProcessIsCountedAsEndedAndReplaced) {
  ASSERT_TRUE(e2e::waitUntil([&] { return poolPids().size() == 2; }, 30000)) << site.diagnostics();
  const DWORD victim = *poolPids().begin();
  ASSERT_TRUE(site.processes().terminate(victim));
  // Its end is counted as it happens; the next request's top-up takes it out and starts another.
  json::Value status;
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        status = jsonPage();
        return applicationNamed(status, "app.fcgi")["processes_ended"].number == 1;
      },
      30000))
      << site.diagnostics();
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        site.get("/app.fcgi");
        status = jsonPage();
        const json::Value& pool = applicationNamed(status, "app.fcgi");
        return pool["processes_alive"].number == 2 && pidsOf(pool).count(victim) == 0;
      },
      30000))
      << site.diagnostics();
  const json::Value& pool = applicationNamed(status, "app.fcgi");
  EXPECT_EQ(pool["processes_ended"].number, 1);
  // The totals add every pool's: crash.fcgi's process, which ends at its start, counts there once a
  // reap has seen it (the monitor's first pass may come during the test on a slow machine).
  EXPECT_EQ(status["totals"]["processes_ended"].number,
            1 + applicationNamed(status, "crash.fcgi")["processes_ended"].number);
  EXPECT_EQ(pool["ended_on_their_own"].number, 1);
  EXPECT_FALSE(pool["last_exit_code"].isNull());
  EXPECT_EQ(pool["told_to_stop"].number, 0);
  EXPECT_EQ(pool["processes_started"].number, 3);
  // The replacement is the pool's third process (once it has reported itself).
  EXPECT_TRUE(e2e::waitUntil([&] { return poolPids().size() == 3; }, 30000));
  std::set<DWORD> expected = poolPids();
  expected.erase(victim);
  EXPECT_EQ(pidsOf(pool), expected);
  EXPECT_NE(site.serverErrors().find("Process [" + std::to_string(victim) + "] [" + poolPath + "] ended with exit code"),
            std::string::npos)
      << site.serverErrors();

  fcgitest::HttpResponse text = page();
  ASSERT_EQ(text.status, 200);
  ASSERT_NE(text.header("content-type"), nullptr);
  EXPECT_EQ(*text.header("content-type"), "text/plain");
  ASSERT_NE(text.header("cache-control"), nullptr);
  EXPECT_EQ(*text.header("cache-control"), "no-store");
  EXPECT_NE(text.body.find("\napplication: app.fcgi\nkind: pipe\nbind path: " + poolPath + "\n"), std::string::npos)
      << text.body;
  for (DWORD pid : pidsOf(applicationNamed(jsonPage(), "app.fcgi")))
    EXPECT_NE(text.body.find("\nprocess " + std::to_string(pid) + ": running, up "), std::string::npos) << text.body;
  EXPECT_EQ(text.body.find("\nprocess " + std::to_string(victim) + ":"), std::string::npos) << text.body;
}

TEST_F(EndToEndStatus, ACrashLoopWaitIsShown) {
  // Each request lets the pool take its ended process out and, when no wait holds it back, start
  // the next; the waits grow, so one is soon seen in force.
  json::Value status;
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        site.get("/crash.fcgi");
        status = jsonPage();
        return applicationNamed(status, "crash.fcgi")["crash_loop_wait_seconds"].number > 0;
      },
      90000))
      << site.diagnostics();
  const json::Value& crash = applicationNamed(status, "crash.fcgi");
  EXPECT_GE(crash["processes_ended"].number, 2);
  EXPECT_EQ(crash["bind_path"].text, crashPath);
  EXPECT_EQ(applicationNamed(status, "app.fcgi")["crash_loop_wait_seconds"].number, 0);
  EXPECT_EQ(crash["ended_on_their_own"].number, crash["processes_ended"].number);
  EXPECT_EQ(crash["last_exit_code"].number, 2);

  // The wait, as each page shows it (the first waits are short: read the pages until one shows it).
  bool textShown = false, htmlShown = false;
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        site.get("/crash.fcgi");
        const std::string text = page().body;
        const size_t entry = text.find("\napplication: crash.fcgi\n");
        const size_t wait = text.find("\ncrash-loop wait: ", entry);
        textShown = textShown || (entry != std::string::npos && wait != std::string::npos &&
                                  text.compare(wait, 23, "\ncrash-loop wait: none\n") != 0);
        const std::string html = page("?html").body;
        const size_t block = html.find("<h2>crash.fcgi<span");
        htmlShown = htmlShown || (block != std::string::npos &&
                                  html.substr(block, html.find("</section>", block) - block).find(" s</dd>") !=
                                      std::string::npos);
        return textShown && htmlShown;
      },
      60000))
      << "text page: " << textShown << ", HTML page: " << htmlShown;
  // A request refused for the wait is counted under its cause.
  EXPECT_TRUE(e2e::waitUntil([&] { return site.get("/crash.fcgi").status == 503; }, 60000));
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return applicationNamed(jsonPage(), "crash.fcgi")["failed_crash_loop_wait"].number >= 1; }, 30000));

  fcgitest::HttpResponse html = page("?html");
  ASSERT_NE(html.header("content-type"), nullptr);
  EXPECT_EQ(*html.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<h2>crash.fcgi<span class=\"mark\">"), std::string::npos) << html.body;
}

// A busy pipe pool's process shows the request it serves and for how long; a TCP pool's process
// counts the requests it served, as a pipe pool's does; a request whose client left counts as
// "client gone", not as served by its process.
TEST(EndToEndStatusOfProcesses, ABusyProcessShowsItsRequestAndATcpPoolsProcessItsCount) {
  e2e::Site site;
  ASSERT_TRUE(site.registry.ok());
  ASSERT_TRUE(site.addAppPool("slow.fcgi", e2e::uniqueBindPath("busy"), 1, 1));
  ASSERT_TRUE(site.addAppPool("tcp.fcgi", "localhost:" + std::to_string(e2e::freeTcpPort()), 1, 1));
  // The stop cuts the request that never ends after a second.
  site.registry.setDword("", "StopTimeout", 1);
  ASSERT_TRUE(site.start({"--status", kStatusUri})) << site.diagnostics();

  constexpr int kTcpRequests = 3;
  for (int i = 0; i < kTcpRequests; ++i) ASSERT_EQ(site.get("/tcp.fcgi").status, 200) << site.diagnostics();
  {
    fcgitest::HttpConnection leaving(site.port());
    ASSERT_TRUE(leaving.send(fcgitest::getRequest("/slow.fcgi?sleep=2000")));
  }
  // A fresh value for each page: parsing into one already filled would add to it.
  auto statusPage = [&] {
    json::Value page;
    fcgitest::HttpResponse r = site.get(std::string(kStatusUri) + "?json");
    return r.status == 200 && json::parse(r.body, page) ? page : json::Value{};
  };
  auto applicationOf = [](const json::Value& status, const std::string& name) -> json::Value {
    for (const json::Value& a : status["applications"].items)
      if (a["name"].text == name) return a;
    return {};
  };
  json::Value status;
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        status = statusPage();
        return applicationOf(status, "slow.fcgi")["failed_client_gone"].number == 1;
      },
      fcgitest::kGenerousWaitMs, "the request whose client left to count as client gone"));
  EXPECT_EQ(applicationOf(status, "slow.fcgi")["requests_served"].number, 0);
  fcgitest::HttpResponse never;
  std::thread client([&] { never = site.get("/slow.fcgi?hang&from=test"); });
  ASSERT_NE(site.waitForBusy(fcgitest::kGenerousWaitMs), 0u) << site.diagnostics();

  auto processOf = [&](const json::Value& status, const std::string& name) -> json::Value {
    const json::Value application = applicationOf(status, name);
    return application["processes"].size() == 1 ? application["processes"][0] : json::Value{};
  };
  json::Value slow, tcp;
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        status = statusPage();
        slow = processOf(status, "slow.fcgi");
        tcp = processOf(status, "tcp.fcgi");
        return slow["busy"].kind == json::Value::Kind::Bool && slow["busy"].boolean &&
               tcp["requests_served"].number == kTcpRequests;
      },
      fcgitest::kGenerousWaitMs, "the busy process and the TCP pool's count on the page"));
  // The page answers someone else: the query, which may carry the client's secrets, is only marked.
  EXPECT_EQ(slow["request"].text, "GET /slow.fcgi?...");
  EXPECT_GE(slow["request_seconds"].number, 0);
  EXPECT_EQ(slow["requests_served"].number, 0);
  EXPECT_TRUE(tcp["request"].isNull()) << "a TCP pool's process serves several at once: none is named";

  fcgitest::HttpResponse text = site.get(kStatusUri);
  EXPECT_NE(text.body.find(", serving \"GET /slow.fcgi?...\" for "), std::string::npos) << text.body;
  EXPECT_EQ(text.body.find("from=test"), std::string::npos) << text.body;
  EXPECT_EQ(site.server().stop(fcgitest::kGenerousWaitMs), 0) << site.diagnostics();
  client.join();
  EXPECT_EQ(never.status, 0);
}

}  // namespace
