// A changed configuration applied while nshttpd runs: the module sees the change under its key
// and switches to the new table. Each application answers with its Args (argv1), which shows the
// configuration that served it; unchanged applications keep their processes, changed and removed
// ones end theirs once their requests are done, and a configuration with an error is kept out.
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
  void remove(const std::string& name) {
    ASSERT_EQ(RegDeleteTreeA(site.registry.key(""), name.c_str()), ERROR_SUCCESS);
  }

  void start(size_t processes) {
    ASSERT_TRUE(site.start()) << site.diagnostics();
    ASSERT_TRUE(e2e::waitUntil([&] { return site.livePids().size() == processes; }, fcgitest::kGenerousWaitMs,
                               "the pools' processes to start"));
  }

  // The identity and process that answer `name` now: "" and 0 for a 404.
  struct Answer {
    int status = 0;
    std::string identity;
    DWORD pid = 0;
  };
  Answer ask(const std::string& name) {
    fcgitest::HttpResponse r = site.get("/" + name);
    return {r.status, argv1Of(r.body), e2e::pidInAnswer(r.body)};
  }
  bool answersAs(const std::string& name, const std::string& identity) {
    Answer a = ask(name);
    return identity.empty() ? a.status == 404 : a.status == 200 && a.identity == identity;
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
  start(3);
  std::map<std::string, DWORD> pidOf;
  for (const char* name : {"a.e2e", "b.e2e", "c.e2e"}) pidOf[name] = ask(name).pid;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::map<std::string, std::string> answers;  // name -> identity ("" for a 404)
    std::set<std::string> newProcess;            // the applications whose process was replaced
    const char* logLine;
  } steps[] = {
      {"an application added", [&] { configure("d.e2e", "d1"); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c1"}, {"d.e2e", "d1"}}, {"d.e2e"},
       "Reload applied: 1 added, 0 changed, 0 removed, 3 kept"},
      {"MaxServers changed", [&] { ASSERT_TRUE(site.registry.setDword("b.e2e", "MaxServers", 3)); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c1"}, {"d.e2e", "d1"}}, {"b.e2e"},
       "Reload applied: 0 added, 1 changed, 0 removed, 3 kept"},
      {"Args changed", [&] { ASSERT_TRUE(site.registry.setString("c.e2e", "Args", "c2")); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", "d1"}}, {"c.e2e"},
       "Reload applied: 0 added, 1 changed, 0 removed, 3 kept"},
      {"an application removed", [&] { remove("d.e2e"); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", ""}}, {"d.e2e"},
       "Reload applied: 0 added, 0 changed, 1 removed, 3 kept"},
      {"a broken configuration kept out",
       [&] { ASSERT_TRUE(site.registry.setDword("a.e2e", "AppPath", 1)); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", ""}}, {},
       "Reload refused: application \\[a.e2e\\] would not load: it has no usable AppPath; the configuration in force "
       "is kept"},
      {"the configuration mended", [&] { ASSERT_TRUE(site.registry.setString("a.e2e", "AppPath", e2e::appPath())); },
       {{"a.e2e", "a1"}, {"b.e2e", "b1"}, {"c.e2e", "c2"}, {"d.e2e", ""}}, {},
       "Reload applied: 0 added, 0 changed, 0 removed, 3 kept"},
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
  EXPECT_EQ(site.livePids().size(), 3u);
  EXPECT_TRUE(unexpectedErrors().empty()) << site.serverErrors();
}

// The load of the issue: clients on kept connections ask x, y, z and w (added during the run) in
// turn while x's MaxServers changes, w is added and z removed. Every request is answered by the
// configuration in force when it was sent: before a change was written, the old one; after its
// reload was seen applied, the new one; in between, either. E2E_RELOAD_CLIENTS and
// E2E_RELOAD_SECONDS make it longer (bench/reload.sh: 64 clients for 30 s).
class ReloadLoad {
 public:
  struct Window {
    Clock::time_point written, applied;
  };
  ReloadLoad(int port, int clients) : port_(port) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { run(c); });
  }
  ~ReloadLoad() { join(); }
  void join() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  int requests() const { return requests_; }
  int failed() const { return failed_; }
  int refused() const { return refused_; }
  int misrouted() const { return misrouted_; }
  std::string firstFault() {
    std::lock_guard<std::mutex> hold(faultLock_);
    return firstFault_;
  }

  // The changes' windows and x's processes before its change, set by the test as it goes.
  std::mutex lock;
  Window addW{Clock::time_point::max(), Clock::time_point::max()};
  Window changeX{Clock::time_point::max(), Clock::time_point::max()};
  Window removeZ{Clock::time_point::max(), Clock::time_point::max()};
  std::set<DWORD> oldX;

 private:
  enum class When { Before, Between, After };
  static When when(const Window& w, Clock::time_point sent) {
    return sent < w.written ? When::Before : sent >= w.applied ? When::After : When::Between;
  }

  // Whether the answer fits the configuration in force when the request was sent.
  bool fits(const std::string& name, Clock::time_point sent, const fcgitest::HttpResponse& r) {
    std::lock_guard<std::mutex> hold(lock);
    const std::string identity = argv1Of(r.body);
    const bool served = r.status == 200 && identity == name.substr(0, 1) + "1";
    if (name == "w.e2e") {
      When w = when(addW, sent);
      return w == When::Before ? r.status == 404 : w == When::After ? served : (served || r.status == 404);
    }
    if (name == "z.e2e") {
      When w = when(removeZ, sent);
      return w == When::Before ? served : w == When::After ? r.status == 404 : (served || r.status == 404);
    }
    if (!served) return false;
    if (name != "x.e2e") return true;
    const bool old = oldX.count(e2e::pidInAnswer(r.body)) != 0;
    When w = when(changeX, sent);
    return w == When::Before ? old : w == When::After ? !old : true;
  }

  void fault(const std::string& text) {
    std::lock_guard<std::mutex> hold(faultLock_);
    if (firstFault_.empty()) firstFault_ = text;
  }

  void run(int client) {
    static const char* const kNames[] = {"x.e2e", "y.e2e", "z.e2e", "w.e2e"};
    int turn = client;
    while (!stop_) {
      fcgitest::HttpConnection connection(port_);
      if (!connection.connected()) {
        ++refused_;
        fault("a connection was refused");
        continue;
      }
      while (!stop_) {
        const std::string name = kNames[turn++ % 4];
        const Clock::time_point sent = Clock::now();
        fcgitest::HttpResponse r;
        if (!connection.send(fcgitest::getRequest("/" + name)) || !connection.readResponse(r)) {
          ++requests_;
          ++failed_;
          fault("no answer to /" + name + ": " + r.raw);
          break;
        }
        ++requests_;
        if (r.status != 200 && r.status != 404) {
          ++failed_;
          fault("/" + name + " answered " + r.raw);
        } else if (!fits(name, sent, r)) {
          ++misrouted_;
          fault("/" + name + " answered by another configuration than the one in force: " + r.raw);
        }
        if (r.status == 404) break;  // the host closes the connection after its own answers
      }
    }
  }

  int port_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, failed_{0}, refused_{0}, misrouted_{0};
  std::mutex faultLock_;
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
  ASSERT_TRUE(site.docroot.write("w.e2e", ""));
  start(3);
  const DWORD firstZ = ask("z.e2e").pid;

  const Clock::time_point began = Clock::now();
  ReloadLoad load(site.port(), clients);
  // A change at each quarter of the run, each one after the one before was applied.
  auto change = [&](ReloadLoad::Window& window, const std::function<void()>& write, const char* applied) {
    std::this_thread::sleep_until(began + seconds * (&window == &load.addW ? 1 : &window == &load.changeX ? 2 : 3) / 4);
    const size_t before = logged(applied);
    {
      std::lock_guard<std::mutex> hold(load.lock);
      window.written = Clock::now();
    }
    write();
    ASSERT_TRUE(e2e::waitUntil([&] { return logged(applied) > before; }, fcgitest::kGenerousWaitMs, applied))
        << site.serverErrors();
    std::lock_guard<std::mutex> hold(load.lock);
    window.applied = Clock::now();
  };
  change(load.addW, [&] { configure("w.e2e", "w1", 4); }, "Reload applied: 1 added, 0 changed, 0 removed, 3 kept");
  {
    std::lock_guard<std::mutex> hold(load.lock);
    for (DWORD pid : site.livePids())
      if (site.argumentOf(pid) == "x1") load.oldX.insert(pid);
  }
  change(load.changeX, [&] { ASSERT_TRUE(site.registry.setDword("x.e2e", "MaxServers", 6)); },
         "Reload applied: 0 added, 1 changed, 0 removed, 3 kept");
  change(load.removeZ, [&] { remove("z.e2e"); }, "Reload applied: 0 added, 0 changed, 1 removed, 3 kept");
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
  // The old processes are gone: x's first ones and z's.
  for (DWORD pid : load.oldX) EXPECT_TRUE(site.processes().waitForEnd(pid, fcgitest::kGenerousWaitMs)) << pid;
  EXPECT_TRUE(site.processes().waitForEnd(firstZ, fcgitest::kGenerousWaitMs));
  for (DWORD pid : site.livePids()) EXPECT_NE(site.argumentOf(pid), "z1") << pid;
  EXPECT_TRUE(unexpectedErrors().empty()) << site.serverErrors();
}

}  // namespace
