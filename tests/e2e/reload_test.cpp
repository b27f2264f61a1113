// A changed configuration applied while nshttpd runs: the module sees the change under its key
// and switches to the new table. Each application answers with its Args (argv1), which shows the
// configuration that served it; unchanged applications keep their processes, changed and removed
// ones end theirs once their requests are done (a template's per-script instances with it), and a
// configuration with an error is kept out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lines of `text` that match `pattern`.
size_t linesMatching(const std::string& text, const std::string& pattern) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, std::regex(pattern))) ++count;
  return count;
}

std::string argv1Of(const std::string& body) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("argv1=([^\\n]*)")) ? m[1].str() : std::string();
}

class EndToEndReload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.registry.ok()); }

  // A pool of one process at first that answers with `identity` as its argument.
  void configure(const std::string& name, const std::string& identity, uint32_t maxServers = 1) {
    ASSERT_TRUE(site.docroot.write(name, ""));
    ASSERT_TRUE(site.registry.setString(name, "AppPath", e2e::appPath()));
    ASSERT_TRUE(site.registry.setString(name, "BindPath", e2e::uniqueBindPath("reload")));
    ASSERT_TRUE(site.registry.setString(name, "Args", identity));
    ASSERT_TRUE(site.registry.setDword(name, "StartServers", 1));
    ASSERT_TRUE(site.registry.setDword(name, "MaxServers", maxServers));
  }
  // A template: each script it maps gets a pool of its own, whose argument is the script's path.
  void configureTemplate(const std::string& name, uint32_t maxServers) {
    ASSERT_TRUE(site.registry.setString(name, "AppPath", e2e::appPath()));
    ASSERT_TRUE(site.registry.setDword(name, "MaxServers", maxServers));
  }
  void remove(const std::string& name) {
    ASSERT_EQ(RegDeleteTreeA(site.registry.key(""), name.c_str()), ERROR_SUCCESS);
  }

  void start(size_t processes) {
    ASSERT_TRUE(site.start()) << site.diagnostics();
    ASSERT_TRUE(e2e::waitUntil([&] { return site.livePids().size() == processes; }, fcgitest::kGenerousWaitMs,
                               "the pools' processes to start"));
  }

  // The identity (its Args) and the process that answer `name` now: "" and 0 for a 404.
  struct Answer {
    int status = 0;
    std::string identity;
    DWORD pid = 0;
  };
  Answer ask(const std::string& name) {
    fcgitest::HttpResponse r = site.get("/" + name);
    return {r.status, argv1Of(r.body), e2e::pidInAnswer(r.body)};
  }
  // `identity` "" is a 404, "*" any answer of the application.
  bool answersAs(const std::string& name, const std::string& identity) {
    Answer a = ask(name);
    return identity.empty() ? a.status == 404 : a.status == 200 && (identity == "*" || a.identity == identity);
  }

  size_t logged(const std::string& pattern) { return linesMatching(site.serverErrors(), pattern); }

  // Every error line but those of a refused reload.
  std::vector<std::string> unexpectedErrors() {
    std::vector<std::string> errors;
    std::istringstream lines(site.serverErrors());
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, std::regex("^\\S+Z error ")) && line.find("Reload refused") == std::string::npos)
        errors.push_back(line);
    return errors;
  }

  e2e::Site site;
};

TEST_F(EndToEndReload, EachChangeIsAppliedOrKeptOutAndUnchangedPoolsKeepTheirProcesses) {
  configure("a.e2e", "a1");
  configure("b.e2e", "b1");
  configure("c.e2e", "c1");
  configureTemplate(".rt", 1);
  ASSERT_TRUE(site.docroot.write("page.rt", ""));
  start(3);
  std::map<std::string, DWORD> pidOf;
  for (const char* name : {"a.e2e", "b.e2e", "c.e2e", "page.rt"}) pidOf[name] = ask(name).pid;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::map<std::string, std::string> answers;  // name -> identity ("" for a 404)
    std::set<std::string> newProcess;            // the applications whose process was replaced
    const char* logLine;
  } steps[] = {
      {"an application added", [&] { configure("d.e2e", "d1"); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c1"}, {"d.e2e", "d1"}, {"page.rt", "*"}}, {"d.e2e"},
       "Reload applied: 1 added, 0 changed, 0 removed, 4 kept"},
      {"MaxServers changed", [&] { ASSERT_TRUE(site.registry.setDword("b.e2e", "MaxServers", 3)); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c1"}, {"d.e2e", "d1"}, {"page.rt", "*"}}, {"b.e2e"},
       "Reload applied: 0 added, 1 changed, 0 removed, 4 kept"},
      {"Args changed", [&] { ASSERT_TRUE(site.registry.setString("c.e2e", "Args", "c2")); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", "d1"}, {"page.rt", "*"}}, {"c.e2e"},
       "Reload applied: 0 added, 1 changed, 0 removed, 4 kept"},
      {"an application removed", [&] { remove("d.e2e"); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", ""}, {"page.rt", "*"}}, {"d.e2e"},
       "Reload applied: 0 added, 0 changed, 1 removed, 4 kept"},
      {"a template changed: its instance goes with it", [&] { configureTemplate(".rt", 2); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"page.rt", "*"}}, {"page.rt"},
       "Reload applied: 0 added, 1 changed, 0 removed, 3 kept"},
      {"a broken configuration kept out",
       [&] { ASSERT_TRUE(site.registry.setDword("a.e2e", "AppPath", 1)); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"page.rt", "*"}}, {},
       "Reload refused: application \\[a.e2e\\] would not load: it has no usable AppPath; the configuration in force "
       "is kept"},
      {"the configuration mended", [&] { ASSERT_TRUE(site.registry.setString("a.e2e", "AppPath", e2e::appPath())); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"page.rt", "*"}}, {},
       "Reload applied: 0 added, 0 changed, 0 removed, 4 kept"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    (void)site.startedPids();  // every process so far watched, so that its end can be seen
    const size_t seenBefore = logged(step.logLine);
    const size_t startedBefore = logged("Reload started");
    step.change();
    ASSERT_TRUE(e2e::waitUntil([&] { return logged(step.logLine) > seenBefore; }, fcgitest::kGenerousWaitMs,
                               step.logLine))
        << site.serverErrors();
    EXPECT_EQ(logged("Reload started"), startedBefore + 1) << "one change, one reload";
    for (const auto& [name, identity] : step.answers) {
      EXPECT_TRUE(answersAs(name, identity)) << name << " should answer as " << (identity.empty() ? "404" : identity);
      const DWORD pid = identity.empty() ? 0 : ask(name).pid;
      const bool replaced = step.newProcess.count(name) != 0;
      if (replaced && pidOf[name] != 0)
        EXPECT_TRUE(site.processes().waitForEnd(pidOf[name], fcgitest::kGenerousWaitMs)) << name << "'s old process";
      if (replaced) EXPECT_NE(pid, pidOf[name]) << name;
      else EXPECT_EQ(pid, pidOf[name]) << name << " keeps its process";
      pidOf[name] = pid;
    }
  }
  EXPECT_EQ(logged("Reload refused"), 1u) << site.serverErrors();
  EXPECT_EQ(logged("Reload started"), logged("Reload applied") + logged("Reload refused")) << site.serverErrors();
  EXPECT_EQ(site.livePids().size(), 4u);
  EXPECT_TRUE(unexpectedErrors().empty()) << site.serverErrors();
}

// The host's trigger: the line "reload" on nshttpd's input has the module read the configuration
// again without a change; the table stays as it is, and so do the processes.
TEST_F(EndToEndReload, TheHostsReloadLineRereadsTheConfigurationAndKeepsWhatDidNotChange) {
  configure("a.e2e", "a1");
  start(1);
  const DWORD pid = ask("a.e2e").pid;
  ASSERT_TRUE(site.server().writeInput("reload\n"));
  EXPECT_TRUE(e2e::waitUntil([&] { return logged("Reload applied: 0 added, 0 changed, 0 removed, 1 kept") == 1; },
                             fcgitest::kGenerousWaitMs, "the reload the host asked for"))
      << site.serverErrors();
  EXPECT_NE(site.server().stdoutText().find("reload: asked of the module"), std::string::npos);
  EXPECT_EQ(logged("Reload started"), 1u);
  EXPECT_EQ(ask("a.e2e").pid, pid);
  EXPECT_TRUE(unexpectedErrors().empty()) << site.serverErrors();
}

// A TCP pool changed on its port while a request hangs on its process: the new process can listen
// only once the old one has ended, so the old one's requests get StopTimeout to finish, then it is
// stopped anyway and the new configuration serves.
TEST_F(EndToEndReload, AHungRequestKeepsAChangedTcpPoolsPortOnlyForStopTimeout) {
  configure("t.e2e", "t1");
  ASSERT_TRUE(site.registry.setString("t.e2e", "BindPath", "localhost:" + std::to_string(e2e::freeTcpPort())));
  ASSERT_TRUE(site.registry.setDword("", "StopTimeout", 2));
  start(1);
  fcgitest::HttpResponse hung;
  std::thread client([&] { hung = site.get("/t.e2e?hang"); });
  ASSERT_NE(site.waitForBusy(fcgitest::kGenerousWaitMs), 0u) << "no process took the request";

  ASSERT_TRUE(site.registry.setString("t.e2e", "Args", "t2"));
  ASSERT_TRUE(e2e::waitUntil([&] { return logged("Reload applied") == 1; }, fcgitest::kGenerousWaitMs,
                             "the reload to be applied"));
  // A request routed now waits for the new process (QueueTimeout, 30 s, is longer than StopTimeout).
  const Answer next = ask("t.e2e");
  client.join();
  EXPECT_EQ(next.status, 200) << site.serverErrors();
  EXPECT_EQ(next.identity, "t2");
  EXPECT_NE(hung.status, 200) << "the hung request was cut when its process was stopped";
  EXPECT_EQ(logged("told to stop with 1 requests in flight, which had StopTimeout \\(2 s\\)"), 1u)
      << site.serverErrors();
}

// Clients on kept connections ask x, y, z, w (added during the run) and t (a TCP pool) in turn while
// w is added, x's MaxServers changes (and its Args, which it answers with), t's Args change (its new
// process must listen on the port its old one holds), and z is removed. Every request is
// answered by the configuration in force while it was on its way: answered before a change was
// written, the old one; sent once the new one answers the test, the new one; across the change,
// either. E2E_RELOAD_CLIENTS and E2E_RELOAD_SECONDS make it longer (bench/reload.sh: 64 clients
// for 30 s).
class ReloadLoad {
 public:
  // What an application answers with before and after its change ("" for a 404), and when the
  // change was written and seen in force.
  struct Change {
    std::string before, after;
    Clock::time_point written = Clock::time_point::max(), inForce = Clock::time_point::max();
  };
  static constexpr const char* kNames[] = {"x.e2e", "y.e2e", "z.e2e", "w.e2e", "t.e2e"};
  static constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

  ReloadLoad(int port, int clients) : port_(port) {
    changes_["x.e2e"] = {"x1", "x2"};
    changes_["y.e2e"] = {"y1", "y1"};
    changes_["z.e2e"] = {"z1", ""};
    changes_["w.e2e"] = {"", "w1"};
    changes_["t.e2e"] = {"t1", "t2"};
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { run(c); });
  }
  ~ReloadLoad() { join(); }
  void join() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  void written(const std::string& name) { mark(name, &Change::written); }
  void inForce(const std::string& name) { mark(name, &Change::inForce); }

  int requests() const { return requests_; }
  int failed() const { return failed_; }
  int refused() const { return refused_; }
  int misrouted() const { return misrouted_; }
  std::string firstFault() {
    std::lock_guard<std::mutex> hold(lock_);
    return firstFault_;
  }

 private:
  void mark(const std::string& name, Clock::time_point Change::*when) {
    std::lock_guard<std::mutex> hold(lock_);
    changes_[name].*when = Clock::now();
  }

  static bool answersAs(const fcgitest::HttpResponse& r, const std::string& identity) {
    return identity.empty() ? r.status == 404 : r.status == 200 && argv1Of(r.body) == identity;
  }

  // Whether the answer fits the configuration in force while the request was on its way: one
  // answered before the change was written is the old one's, one sent after the change was seen in
  // force the new one's; one in flight across the change (it may wait in the host's queue before
  // it is routed) may be either's.
  bool fits(const std::string& name, Clock::time_point sent, Clock::time_point answered,
            const fcgitest::HttpResponse& r) {
    std::lock_guard<std::mutex> hold(lock_);
    const Change& c = changes_[name];
    if (answered < c.written) return answersAs(r, c.before);
    if (sent >= c.inForce) return answersAs(r, c.after);
    return answersAs(r, c.before) || answersAs(r, c.after);
  }

  void fault(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (firstFault_.empty()) firstFault_ = text;
  }

  void run(int client) {
    int turn = client;
    while (!stop_) {
      fcgitest::HttpConnection connection(port_);
      if (!connection.connected()) {
        ++refused_;
        fault("a connection was refused");
        continue;
      }
      while (!stop_) {
        const std::string name = kNames[turn++ % kNameCount];
        const Clock::time_point sent = Clock::now();
        fcgitest::HttpResponse r;
        ++requests_;
        if (!connection.send(fcgitest::getRequest("/" + name)) || !connection.readResponse(r)) {
          ++failed_;
          fault("no answer to /" + name + ": " + r.raw);
          break;
        }
        if (r.status != 200 && r.status != 404) {
          ++failed_;
          fault("/" + name + " answered " + r.raw);
        } else if (!fits(name, sent, Clock::now(), r)) {
          ++misrouted_;
          fault("/" + name + " answered by another configuration than the one in force: " + r.raw);
        }
        if (r.status == 404) break;  // the host may close the connection after an answer of its own
      }
    }
  }

  int port_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, failed_{0}, refused_{0}, misrouted_{0};
  std::mutex lock_;
  std::map<std::string, Change> changes_;
  std::string firstFault_;
};

int fromEnvironment(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

TEST_F(EndToEndReload, UnderLoadNoRequestFailsAndEachIsAnsweredByTheConfigurationInForce) {
  const int clients = fromEnvironment("E2E_RELOAD_CLIENTS", 64);
  const auto seconds = std::chrono::seconds(fromEnvironment("E2E_RELOAD_SECONDS", 8));
  configure("x.e2e", "x1", 4);
  configure("y.e2e", "y1", 4);
  configure("z.e2e", "z1", 4);
  configure("t.e2e", "t1");
  ASSERT_TRUE(site.registry.setString("t.e2e", "BindPath", "localhost:" + std::to_string(e2e::freeTcpPort())));
  ASSERT_TRUE(site.docroot.write("w.e2e", ""));
  start(4);

  const Clock::time_point began = Clock::now();
  ReloadLoad load(site.port(), clients);
  // A change at each fifth of the run; the test's own request tells when it is in force.
  int fifth = 0;
  auto change = [&](const std::string& name, const std::function<void()>& write, const std::string& identity) {
    std::this_thread::sleep_until(began + seconds * ++fifth / 5);  // when to change, not a proof
    load.written(name);
    write();
    ASSERT_TRUE(e2e::waitUntil([&] { return answersAs(name, identity); }, fcgitest::kGenerousWaitMs,
                               (name + " to answer as the new configuration says").c_str()))
        << site.serverErrors();
    load.inForce(name);
  };
  change("w.e2e", [&] { configure("w.e2e", "w1", 4); }, "w1");
  change("x.e2e", [&] {
    ASSERT_TRUE(site.registry.setDword("x.e2e", "MaxServers", 6));
    ASSERT_TRUE(site.registry.setString("x.e2e", "Args", "x2"));
  }, "x2");
  change("t.e2e", [&] { ASSERT_TRUE(site.registry.setString("t.e2e", "Args", "t2")); }, "t2");
  change("z.e2e", [&] { remove("z.e2e"); }, "");
  std::this_thread::sleep_until(began + seconds);
  load.join();

  std::printf("reload under load: %d clients, %lld s: %d requests, %d failed, %d refused connections, %d answered "
              "by another configuration\n",
              clients, static_cast<long long>(seconds.count()), load.requests(), load.failed(), load.refused(),
              load.misrouted());
  EXPECT_GT(load.requests(), clients);
  EXPECT_EQ(load.failed(), 0) << load.firstFault();
  EXPECT_EQ(load.refused(), 0) << load.firstFault();
  EXPECT_EQ(load.misrouted(), 0) << load.firstFault();
  // The old processes are gone: those of x's and t's first configurations and z's.
  EXPECT_TRUE(e2e::waitUntil(
      [&] {
        for (DWORD pid : site.livePids())
          if (site.argumentOf(pid) == "x1" || site.argumentOf(pid) == "t1" || site.argumentOf(pid) == "z1")
            return false;
        return true;
      },
      fcgitest::kGenerousWaitMs, "the retired pools' processes to end"));
  EXPECT_TRUE(unexpectedErrors().empty()) << site.serverErrors();
}

}  // namespace
