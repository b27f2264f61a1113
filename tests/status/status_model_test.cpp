// The status pages of a fixed snapshot: exact text, JSON that parses to what the snapshot holds,
// HTML with every text from the configuration escaped; the choice of page by the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "appmgr/pool_counters.h"
#include "status/status_model.h"
#include "tests/appmgr/json_check.h"

namespace {

using status::ApplicationStatus;
using status::PoolKind;
using status::ProcessState;
using status::ProcessStatus;
using status::Snapshot;
using status::StatusFormat;

// The bound is strict, so the terminator fits too: a text of room - 1 characters passes and one of
// room characters fails. The function returns void because ASSERT_LT needs that; a failure ends
// copy alone, and the caller goes on with the field as it was.
void copy(char* out, size_t room, const char* text) {
  ASSERT_LT(std::strlen(text), room);
  std::strcpy(out, text);
}

// Builds a pool with its texts filled in and its kind worked out by status::kindOfPool from the
// name and bind path, so a test chooses the kind through those two texts. Counters, server
// numbers, script and waits are for the caller to set afterwards.
ApplicationStatus application(const char* name, const char* bindPath, const char* appPath) {
  ApplicationStatus a;
  copy(a.name, sizeof a.name, name);
  copy(a.bindPath, sizeof a.bindPath, bindPath);
  copy(a.appPath, sizeof a.appPath, appPath);
  a.kind = status::kindOfPool(name, bindPath);
  return a;
}

// The exit code matters for an ended process; the JSON page shows null for one that has not ended.
// The busy flag, the served count and the request text are set by the caller where a test needs
// them.
ProcessStatus process(uint32_t id, uint64_t upMs, ProcessState state, uint32_t exitCode = 0) {
  ProcessStatus p;
  p.processId = id;
  p.upMs = upMs;
  p.state = state;
  p.exitCode = exitCode;
  return p;
}

// Appends `a` with `processes` as its own.
void add(Snapshot& snapshot, ApplicationStatus a, std::initializer_list<ProcessStatus> processes) {
  // Processes of all applications lie in one shared list, and an application holds its part as a
  // start index and a count. The start must be taken before the appends below. With fill the parts
  // are echo 0 and 2, hello 2 and 1, the template 3 and 0, the instance 3 and 1.
  a.firstProcess = snapshot.processes.size();
  a.processCount = processes.size();
  // A failed append leaves add at once, so no application is entered whose range would reach past
  // the processes really stored.
  for (const ProcessStatus& p : processes) ASSERT_TRUE(snapshot.processes.append(p));
  ASSERT_TRUE(snapshot.applications.append(a));
}

// A pipe pool serving (two processes, one stopping) and a TCP pool in its crash-loop wait with an
// ended process not yet taken out.
void fillPools(Snapshot& s) {
  // Uptimes are shown in whole seconds, rounded down: 3723456 ms appears as 3723.
  s.uptimeMs = 3723456;
  ApplicationStatus echo = application("echo.fcgi", "demo-echo", "C:\\bin\\echo.exe");
  echo.startServers = 2;
  echo.maxServers = 4;
  // The counters are set apart from the processes: the pages print them as given here. The four
  // failure counts below are 1, 2, 3 and 4, so that two rows exchanged on a page would show.
  echo.counters.busy = 1;
  echo.counters.idle = 1;
  echo.counters.requestsServed = 7;
  echo.counters.failedConnect = 1;
  echo.counters.failedTimeLimit = 2;
  echo.counters.failedBusy = 3;
  echo.counters.failedClientGone = 4;
  echo.counters.processesStarted = 3;
  echo.counters.processesEnded = 1;
  echo.counters.endedOnTheirOwn = 1;
  echo.counters.hasLastExitCode = true;
  // As an unsigned number this is 3221225781. It lies above the largest signed 32-bit value, so a
  // page that treated exit codes as signed would print a negative number. The text page adds the
  // hexadecimal form and a meaning to it.
  echo.counters.lastExitCode = 0xC0000135u;
  // 42500 ms is shown as 42 s, and the 999 ms of the stopping process below as 0 s.
  ProcessStatus busy = process(100, 42500, ProcessState::Running);
  // Requests served, then whether the process is busy.
  busy.counters = {5, true};
  // A stopping process still counts as alive, which is why this pool reports two.
  ProcessStatus stopping = process(101, 999, ProcessState::Stopping);
  stopping.counters = {2, false};
  add(s, echo, {busy, stopping});

  ApplicationStatus hello = application("hello.fcgi", "localhost:9001", "C:\\bin\\hello.exe");
  hello.startServers = 1;
  hello.maxServers = 1;
  // The wait that remains is rounded up, unlike the uptimes: 2001 ms is shown as 3 s.
  hello.restartWaitMs = 2001;
  hello.counters.processesStarted = 5;
  hello.counters.processesEnded = 5;
  hello.counters.endedOnTheirOwn = 5;
  hello.counters.hasLastExitCode = true;
  // A small exit code is printed as the plain number, without the hexadecimal form that echo's
  // code gets.
  hello.counters.lastExitCode = 2;
  hello.counters.killed = 1;
  hello.counters.toldToStop = 1;
  // The ended process stays in the list, so this pool has one process to show and yet none alive.
  // Pages that counted list entries instead of states would give 1 here.
  add(s, hello, {process(200, 300, ProcessState::Ended, 2)});
}

// A template and one instance of it.
void fillTemplate(Snapshot& s) {
  // The empty bind path makes this a template. It is added without processes, so it covers an
  // application whose part of the process list is empty.
  ApplicationStatus templ = application(".fcgx", "", "C:\\bin\\echo.exe");
  templ.startServers = 1;
  templ.maxServers = 2;
  add(s, templ, {});

  // The empty name makes this an instance. With no name to show, the text, HTML and metrics pages
  // title it by the script set on the next line.
  ApplicationStatus instance = application("", "0123456789abcdef0123456789abcdef", "C:\\bin\\echo.exe");
  copy(instance.script, sizeof instance.script, "D:\\docs\\first.fcgx");
  instance.startServers = 1;
  instance.maxServers = 2;
  add(s, instance, {process(300, 61000, ProcessState::Running)});
}

// The order is relied on: the JSON test reads echo, hello, the template and the instance as
// applications 0 to 3. The process list then holds 100, 101, 200 and 300.
void fill(Snapshot& s) {
  fillPools(s);
  fillTemplate(s);
}

// Uses EXPECT_TRUE because an ASSERT cannot stand in a function that returns a value; after a
// failure the caller compares whatever was written. The fallback to "" is there because a
// std::string must not be built from a null pointer.
std::string render(const Snapshot& snapshot, StatusFormat format) {
  base::ByteBuffer page;
  EXPECT_TRUE(status::renderStatus(snapshot, format, page));
  return std::string(page.chars() ? page.chars() : "", page.size());
}

TEST(StatusModel, KindsOfPools) {
  // The line field records where a row stands in the source, so a failure message from the shared
  // loop leads to the row that failed. The other tables in these tests do the same.
  struct Case {
    int line;
    const char* name;
    const char* bindPath;
    PoolKind kind;
  } cases[] = {
      {__LINE__, "app", "app1", PoolKind::Pipe},
      {__LINE__, "app", "localhost:9000", PoolKind::Tcp},
      {__LINE__, "app", ":9000", PoolKind::Tcp},
      {__LINE__, ".php", "", PoolKind::Template},
      {__LINE__, "", "0123456789abcdef0123456789abcdef", PoolKind::Instance},
  };
  // A colon in the bind path makes a pool TCP, also with no host before it. An empty bind path
  // makes a template, and an empty name with a bind path makes an instance.
  for (const Case& c : cases) EXPECT_EQ(status::kindOfPool(c.name, c.bindPath), c.kind) << "line " << c.line;
}

// Adds up the four entries of fill. The template counts among the 3 applications, beside echo and
// hello, while the instance is counted apart.
TEST(StatusModel, TotalsAreTheSumsOfTheApplications) {
  Snapshot s;
  fill(s);
  const status::Totals totals = status::totalsOf(s);
  EXPECT_EQ(totals.applications, 3u);
  EXPECT_EQ(totals.instances, 1u);
  // Processes 100, 101 and 300: two running and one stopping.
  EXPECT_EQ(totals.processesAlive, 3u) << "the ended process is not alive";
  EXPECT_EQ(totals.counters.requestsServed, 7u);
  // 3 from echo and 5 from hello; in the same way the 6 that ended on their own are 1 and 5.
  EXPECT_EQ(totals.counters.processesStarted, 8u);
  EXPECT_EQ(totals.counters.endedOnTheirOwn, 6u);
  // Exit codes cannot be summed, so the totals carry none although echo and hello each have one.
  EXPECT_FALSE(totals.counters.hasLastExitCode);
}

// The query is taken as parts divided by '&', and a part must equal a format's word entirely.
// Longer or shorter words such as "jsonp", "xhtml" and "openmetric" do not match, nor does
// "format=json". With no match, an empty query or a null one, the text page is chosen.
TEST(StatusModel, FormatByTheQuery) {
  struct Case {
    int line;
    const char* query;
    StatusFormat format;
  } cases[] = {
      {__LINE__, nullptr, StatusFormat::Text}, {__LINE__, "", StatusFormat::Text},
      {__LINE__, "json", StatusFormat::Json},  {__LINE__, "html", StatusFormat::Html},
      {__LINE__, "x=1&json", StatusFormat::Json}, {__LINE__, "html&x", StatusFormat::Html},
      {__LINE__, "jsonp", StatusFormat::Text},   {__LINE__, "format=json", StatusFormat::Text},
      {__LINE__, "xhtml", StatusFormat::Text},   {__LINE__, "openmetrics", StatusFormat::OpenMetrics},
      {__LINE__, "a&openmetrics", StatusFormat::OpenMetrics}, {__LINE__, "openmetric", StatusFormat::Text},
  };
  for (const Case& c : cases) EXPECT_EQ(status::formatOfQuery(c.query), c.format) << "line " << c.line;
  EXPECT_STREQ(status::contentTypeOf(StatusFormat::Text), "text/plain");
  EXPECT_STREQ(status::contentTypeOf(StatusFormat::Json), "application/json");
  EXPECT_STREQ(status::contentTypeOf(StatusFormat::Html), "text/html; charset=utf-8");
  EXPECT_STREQ(status::contentTypeOf(StatusFormat::OpenMetrics),
               "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// Compares the whole page, so the order of rows, their wording and the blank line before each
// application are fixed too. Changing a label or adding a counter means changing the totals and
// both application blocks here. The totals have neither a last exit code nor a crash-loop wait.
TEST(StatusModel, TextPage) {
  Snapshot s;
  fillPools(s);
  EXPECT_EQ(render(s, StatusFormat::Text),
            "FastCGI status\n"
            "uptime seconds: 3723\n"
            "applications: 2\n"
            "instances: 0\n"
            "processes alive: 2\n"
            "connections busy: 1\n"
            "connections idle: 1\n"
            "requests waiting: 0\n"
            "requests served: 7\n"
            "requests resent: 0\n"
            "failed, connect: 1\n"
            "failed, time limit: 2\n"
            "failed, busy: 3\n"
            "failed, client gone: 4\n"
            "failed, crash-loop wait: 0\n"
            "failed, body too large: 0\n"
            "failed, other: 0\n"
            "processes started: 8\n"
            "processes ended: 6\n"
            "ended on their own: 6\n"
            "told to stop: 1\n"
            "killed: 1\n"
            "\n"
            "application: echo.fcgi\n"
            "kind: pipe\n"
            "bind path: demo-echo\n"
            "program: C:\\bin\\echo.exe\n"
            "start servers: 2\n"
            "max servers: 4\n"
            "processes alive: 2\n"
            "connections busy: 1\n"
            "connections idle: 1\n"
            "requests waiting: 0\n"
            "requests served: 7\n"
            "requests resent: 0\n"
            "failed, connect: 1\n"
            "failed, time limit: 2\n"
            "failed, busy: 3\n"
            "failed, client gone: 4\n"
            "failed, crash-loop wait: 0\n"
            "failed, body too large: 0\n"
            "failed, other: 0\n"
            "processes started: 3\n"
            "processes ended: 1\n"
            "ended on their own: 1\n"
            "told to stop: 0\n"
            "killed: 0\n"
            "last exit code: 3221225781 (0xC0000135, a library the program needs was not found)\n"
            "crash-loop wait: none\n"
            "process 100: running, up 42 s, busy, requests served 5\n"
            "process 101: stopping, up 0 s, idle, requests served 2\n"
            "\n"
            "application: hello.fcgi\n"
            "kind: tcp\n"
            "bind path: localhost:9001\n"
            "program: C:\\bin\\hello.exe\n"
            "start servers: 1\n"
            "max servers: 1\n"
            "processes alive: 0\n"
            "connections busy: 0\n"
            "connections idle: 0\n"
            "requests waiting: 0\n"
            "requests served: 0\n"
            "requests resent: 0\n"
            "failed, connect: 0\n"
            "failed, time limit: 0\n"
            "failed, busy: 0\n"
            "failed, client gone: 0\n"
            "failed, crash-loop wait: 0\n"
            "failed, body too large: 0\n"
            "failed, other: 0\n"
            "processes started: 5\n"
            "processes ended: 5\n"
            "ended on their own: 5\n"
            "told to stop: 1\n"
            "killed: 1\n"
            "last exit code: 2\n"
            "crash-loop wait: 3 s\n"
            "process 200: ended with exit code 2, up 0 s, idle, requests served 0\n");
}

// Looks for excerpts with the newline before them, so that each must start a line. The template
// keeps its "bind path" row with nothing after the colon and space; the instance has its script
// both as title and as a row of its own.
TEST(StatusModel, TextPageNamesAnInstanceByItsScript) {
  Snapshot s;
  fillTemplate(s);
  const std::string page = render(s, StatusFormat::Text);
  EXPECT_NE(page.find("\napplication: .fcgx\nkind: template\nbind path: \n"), std::string::npos) << page;
  EXPECT_NE(page.find("\ninstance: D:\\docs\\first.fcgx\nkind: instance\nbind path: 0123456789abcdef0123456789abcdef\n"
                      "program: C:\\bin\\echo.exe\nscript: D:\\docs\\first.fcgx\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\nprocess 300: running, up 61 s, idle, requests served 0\n"), std::string::npos) << page;
}

// Fixes the exact bytes for a snapshot without applications: 1999 ms round down to 1, the counters
// appear as zeros rather than being left out, the list is an empty array, and one newline ends the
// page.
TEST(StatusModel, EmptyJsonPage) {
  Snapshot s;
  s.uptimeMs = 1999;
  EXPECT_EQ(render(s, StatusFormat::Json),
            "{\"uptime_seconds\":1,\"totals\":{\"applications\":0,\"instances\":0,\"processes_alive\":0,\"connections_busy\":0,"
            "\"connections_idle\":0,\"requests_waiting\":0,\"requests_served\":0,\"requests_resent\":0,\"failed_connect\":0,"
            "\"failed_time_limit\":0,\"failed_busy\":0,\"failed_client_gone\":0,\"failed_crash_loop_wait\":0,"
            "\"failed_body_too_large\":0,\"failed_other\":0,\"processes_started\":0,\"processes_ended\":0,\"ended_on_their_own\":0,"
            "\"told_to_stop\":0,\"killed\":0},\"applications\":[]}\n");
}

// Reads the page back through a parser, so the values and the nesting are checked without
// depending on the order of keys.
TEST(StatusModel, JsonPageParsesToTheSnapshot) {
  Snapshot s;
  fill(s);
  const std::string text = render(s, StatusFormat::Json);
  json::Value page;
  // Must be an ASSERT: the lookups below make sense only on a page that parsed. The same holds for
  // the size checks before entries are taken by index.
  ASSERT_TRUE(json::parse(text, page)) << text;
  EXPECT_EQ(page["uptime_seconds"].number, 3723);
  EXPECT_EQ(page["totals"]["applications"].number, 3);
  EXPECT_EQ(page["totals"]["instances"].number, 1);
  EXPECT_EQ(page["totals"]["processes_alive"].number, 3);
  EXPECT_EQ(page["totals"]["processes_started"].number, 8);
  const json::Value& apps = page["applications"];
  ASSERT_EQ(apps.size(), 4u);

  const json::Value& echo = apps[0];
  EXPECT_EQ(echo["name"].text, "echo.fcgi");
  EXPECT_EQ(echo["kind"].text, "pipe");
  EXPECT_EQ(echo["bind_path"].text, "demo-echo");
  EXPECT_EQ(echo["program"].text, "C:\\bin\\echo.exe");
  EXPECT_EQ(echo["processes_alive"].number, 2);
  EXPECT_EQ(echo["failed_client_gone"].number, 4);
  // Compared as a floating-point number because the parser holds numbers so; the unsigned 32-bit
  // code is represented exactly.
  EXPECT_EQ(echo["last_exit_code"].number, 3221225781.0);
  // No wait is the number 0 here, where the text page writes "none".
  EXPECT_EQ(echo["crash_loop_wait_seconds"].number, 0);
  ASSERT_EQ(echo["processes"].size(), 2u);
  EXPECT_EQ(echo["processes"][0]["pid"].number, 100);
  EXPECT_TRUE(echo["processes"][0]["busy"].boolean);
  EXPECT_EQ(echo["processes"][0]["requests_served"].number, 5);
  EXPECT_EQ(echo["processes"][1]["state"].text, "stopping");
  // Null marks a process that has not ended, so a reader can tell it from one that ended with code
  // 0.
  EXPECT_TRUE(echo["processes"][1]["exit_code"].isNull());

  const json::Value& hello = apps[1];
  EXPECT_EQ(hello["kind"].text, "tcp");
  EXPECT_EQ(hello["crash_loop_wait_seconds"].number, 3);
  EXPECT_EQ(hello["processes_alive"].number, 0);
  EXPECT_EQ(hello["processes"][0]["state"].text, "ended");
  EXPECT_EQ(hello["processes"][0]["exit_code"].number, 2);

  EXPECT_EQ(apps[2]["kind"].text, "template");
  // Null because hasLastExitCode was not set for the template; its list of processes is an empty
  // array, not null.
  EXPECT_TRUE(apps[2]["last_exit_code"].isNull());
  EXPECT_EQ(apps[2]["processes"].size(), 0u);
  EXPECT_EQ(apps[3]["kind"].text, "instance");
  // JSON keeps name and script as separate fields: the name stays empty and is not replaced by the
  // script, as the title on the text page is.
  EXPECT_EQ(apps[3]["name"].text, "");
  EXPECT_EQ(apps[3]["script"].text, "D:\\docs\\first.fcgx");
  EXPECT_EQ(apps[3]["processes"][0]["pid"].number, 300);
}

// Each search starts one character after the last match, so overlapping matches would count too.
// The tag prefixes counted here cannot overlap.
size_t countOf(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

// The block of the application titled `title`: from its <section> to its </section>.
std::string blockOf(const std::string& page, const std::string& title) {
  // The title has to be given as it appears in the page, thus already escaped. The "<span" that
  // follows it makes the match cover the whole title and not just its beginning.
  const size_t heading = page.find("<h2>" + title + "<span");
  // An empty block makes the searches in it fail, so a missing heading shows up as a failed
  // expectation.
  if (heading == std::string::npos) return "";
  // The heading lies inside its section, so the search runs backwards from it to the opening tag.
  // The block returned stops short of the closing tag.
  const size_t start = page.rfind("<section", heading);
  return page.substr(start, page.find("</section>", heading) - start);
}

TEST(StatusModel, HtmlPageHasABlockPerApplicationWithItsProcesses) {
  Snapshot s;
  fill(s);
  const std::string page = render(s, StatusFormat::Html);
  // The pattern leaves the class attribute open, so it counts both "pool" and "pool failing".
  EXPECT_EQ(countOf(page, "<section class=\"pool"), 4u) << "a block per application and instance";
  // "<section" does not occur inside "</section>", because of the slash, so the two counts are
  // independent and equal when each block is closed. The table check below works the same way.
  EXPECT_EQ(countOf(page, "<section"), countOf(page, "</section>"));
  EXPECT_EQ(countOf(page, "<table class=\"processes\">"), 3u) << "the template has no processes of its own";
  EXPECT_EQ(countOf(page, "<table"), countOf(page, "</table>"));

  const std::string echo = blockOf(page, "echo.fcgi");
  // rfind with position 0 tests whether the block starts with the text. The closing quote right
  // after "pool" shows that echo is not marked as failing: its failure counters are not zero, but
  // hasFailed is not set.
  EXPECT_EQ(echo.rfind("<section class=\"pool\">", 0), 0u) << echo;
  EXPECT_NE(echo.find("<span class=\"mark\">ok</span>"), std::string::npos) << echo;
  // A failure count above zero gets the class "bad"; an ordinary count such as requests served
  // does not.
  EXPECT_NE(echo.find("<div><dt>failed, client gone</dt><dd class=\"bad\">4</dd></div>"), std::string::npos) << echo;
  EXPECT_NE(echo.find("<div><dt>requests served</dt><dd>7</dd></div>"), std::string::npos) << echo;
  EXPECT_EQ(countOf(echo, "<tr><td class=\"n\">"), 2u) << "its two processes";
  // The cells are process id, state, seconds up, busy or idle, requests served and the current
  // request. The last is empty because this busy process was given no request text.
  EXPECT_NE(echo.find("<tr><td class=\"n\">100</td><td>running</td><td class=\"n\">42</td><td>busy</td>"
                      "<td class=\"n\">5</td><td class=\"req\"></td></tr>"),
            std::string::npos)
      << echo;

  const std::string hello = blockOf(page, "hello.fcgi");
  // The restart wait of 2001 ms makes the pool "failing" and gives the mark its text.
  EXPECT_EQ(hello.rfind("<section class=\"pool failing\">", 0), 0u) << hello;
  EXPECT_NE(hello.find("<span class=\"mark\">crash-loop wait</span>"), std::string::npos) << hello;
  EXPECT_NE(hello.find("<div><dt>kind</dt><dd>tcp</dd></div><div><dt>bind path</dt><dd>localhost:9001</dd></div>"),
            std::string::npos)
      << hello;
  EXPECT_NE(hello.find("<dt>last exit code</dt><dd>2</dd>"), std::string::npos) << hello;
  EXPECT_NE(hello.find("<dt>crash-loop wait</dt><dd class=\"bad\">3 s</dd>"), std::string::npos) << hello;
  EXPECT_NE(hello.find("<td>ended, exit code 2</td>"), std::string::npos) << hello;

  EXPECT_NE(blockOf(page, "D:\\docs\\first.fcgx").find("<dt>script</dt><dd>D:\\docs\\first.fcgx</dd>"),
            std::string::npos);
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos) << "no refresh unless asked";
  // The closing text is 15 characters long, so its last occurrence must be the very end of the
  // page.
  EXPECT_EQ(page.rfind("</body></html>\n"), page.size() - 15);

  base::ByteBuffer refreshing;
  // The overload with a PageRequest carries the refresh interval; the one with a bare format, used
  // by render, gives a page without the refresh tag.
  status::PageRequest request;
  request.format = StatusFormat::Html;
  request.refreshSeconds = 5;
  ASSERT_TRUE(status::renderStatus(s, request, refreshing));
  EXPECT_NE(std::string(refreshing.chars(), refreshing.size()).find("<meta http-equiv=\"refresh\" content=\"5\">"),
            std::string::npos);
}

// The interval must consist of digits alone: "5s", "-1", "x" and an empty value give 0, which
// means no refresh. The number 99999999999 does not fit in 32 bits and becomes the longest
// interval allowed instead of wrapping. Order does not matter, and with JSON the interval stays 0.
TEST(StatusModel, RefreshByTheQuery) {
  struct Case {
    int line;
    const char* query;
    StatusFormat format;
    uint32_t refreshSeconds;
  } cases[] = {
      {__LINE__, "html&refresh=5", StatusFormat::Html, 5},   {__LINE__, "refresh=5&html", StatusFormat::Html, 5},
      {__LINE__, "html", StatusFormat::Html, 0},             {__LINE__, "html&refresh=0", StatusFormat::Html, 0},
      {__LINE__, "html&refresh=99999999999", StatusFormat::Html, status::kLongestRefreshSeconds},
      {__LINE__, "html&refresh=x", StatusFormat::Html, 0},   {__LINE__, "html&refresh=", StatusFormat::Html, 0},
      {__LINE__, "html&refresh=-1", StatusFormat::Html, 0},  {__LINE__, "html&refresh=5s", StatusFormat::Html, 0},
      {__LINE__, "html&refreshx=5", StatusFormat::Html, 0},  {__LINE__, "json&refresh=5", StatusFormat::Json, 0},
      {__LINE__, nullptr, StatusFormat::Text, 0},
  };
  for (const Case& c : cases) {
    const status::PageRequest request = status::pageRequestOfQuery(c.query);
    EXPECT_EQ(request.format, c.format) << "line " << c.line;
    EXPECT_EQ(request.refreshSeconds, c.refreshSeconds) << "line " << c.line;
  }
}

// When a pool is marked as needing a look, and why.
TEST(StatusModel, TroubleOfAPool) {
  // The expected text is null where the pool needs no look. The rows fix these limits: a wait
  // counts even while a process is alive; having no process counts unless startServers is 0 or the
  // pool is a template; and a failure 59000 ms ago counts while one 60000 ms ago does not.
  struct Case {
    int line;
    const char* name;
    const char* bindPath;
    uint32_t startServers;
    bool processAlive;
    uint64_t restartWaitMs;
    // Says whether lastFailureAgoMs means anything. Rows with false and 0 must not be read as a
    // failure this very moment.
    bool hasFailed;
    uint64_t lastFailureAgoMs;
    const char* trouble;
  } cases[] = {
      {__LINE__, "a.fcgi", "a", 2, true, 0, false, 0, nullptr},
      {__LINE__, "a.fcgi", "a", 2, true, 1500, false, 0, "crash-loop wait"},
      {__LINE__, "a.fcgi", "a", 2, false, 0, false, 0, "no process running"},
      {__LINE__, "a.fcgi", "localhost:9000", 0, false, 0, false, 0, nullptr},  // started by other means
      {__LINE__, ".t", "", 1, false, 0, false, 0, nullptr},                    // a template
      {__LINE__, "a.fcgi", "a", 2, true, 0, true, 59000, "requests failed in the last minute"},
      {__LINE__, "a.fcgi", "a", 2, true, 0, true, 60000, nullptr},
      {__LINE__, "", "0123", 1, false, 0, false, 0, "no process running"},      // an instance
  };
  for (const Case& c : cases) {
    // A new snapshot for each row, so the application under test is at index 0 with its process as
    // the whole list.
    Snapshot s;
    ApplicationStatus a = application(c.name, c.bindPath, "p.exe");
    a.startServers = c.startServers;
    a.restartWaitMs = c.restartWaitMs;
    a.hasFailed = c.hasFailed;
    a.lastFailureAgoMs = c.lastFailureAgoMs;
    // Either way the pool has one process in the list, so "no process running" has to come from
    // the state and not from an empty list.
    if (c.processAlive)
      add(s, a, {process(1, 1000, ProcessState::Running)});
    else
      add(s, a, {process(1, 1000, ProcessState::Ended, 3)});
    const char* trouble = status::troubleOf(s, s.applications[0]);
    // Both sides turn null into the same words, so null matches only null here and a failure
    // prints something readable.
    EXPECT_STREQ(trouble ? trouble : "(none)", c.trouble ? c.trouble : "(none)") << "line " << c.line;
  }
  // Checked when the test is compiled: a client that left or a body too large is not put down to
  // the application, while a failed connect and the cause Other are.
  static_assert(!isTheApplications(FailureCause::ClientGone) && !isTheApplications(FailureCause::TooLarge));
  static_assert(isTheApplications(FailureCause::Connect) && isTheApplications(FailureCause::Other));
}

TEST(StatusModel, ConfigurationTextsAreEscapedForEachPage) {
  // Has what the formats treat differently: markup, an ampersand, both quotes, a backslash, a
  // control character and a Latin-1 byte above ASCII. The name below adds 0x7F, the control
  // character at the top of ASCII.
  const char* hostile = "<i>a</i>&\"b\"'c'\\\x01\xE9";
  Snapshot s;
  ApplicationStatus a = application("<b>n</b>&\"'\x7F\xE9", hostile, hostile);
  add(s, a, {});
  ApplicationStatus instance = application("", "md5", "p.exe");
  copy(instance.script, sizeof instance.script, hostile);
  add(s, instance, {});

  const std::string text = render(s, StatusFormat::Text);
  // Plain text needs no markup escapes, so tags and quotes stay. Control characters, 0x7F among
  // them, become '?', and the Latin-1 byte is passed on as it is.
  EXPECT_NE(text.find("application: <b>n</b>&\"'?\xE9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bind path: <i>a</i>&\"b\"'c'\\?\xE9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("instance: <i>a</i>&\"b\"'c'\\?\xE9\n"), std::string::npos) << text;

  const std::string jsonText = render(s, StatusFormat::Json);
  json::Value page;
  ASSERT_TRUE(json::parse(jsonText, page)) << jsonText;
  // Searched in the raw page, because the parser would undo the escapes and hide how the text was
  // written.
  EXPECT_NE(jsonText.find("\"bind_path\":\"<i>a</i>&\\\"b\\\"'c'\\\\\\u0001\\u00E9\""), std::string::npos)
      << jsonText;
  EXPECT_EQ(page["applications"][0]["name"].text, "<b>n</b>&\"'\x7F\xC3\xA9") << "Latin-1 read as such";
  EXPECT_EQ(page["applications"][0]["program"].text, "<i>a</i>&\"b\"'c'\\\x01\xC3\xA9");
  EXPECT_EQ(page["applications"][1]["script"].text, "<i>a</i>&\"b\"'c'\\\x01\xC3\xA9");

  const std::string html = render(s, StatusFormat::Html);
  // None of these occurs in the page's own markup, so a hit can only come from a configuration
  // text that went out unescaped.
  for (const char* raw : {"<i>", "<b>", "</i>", "</b>", "&\"", "\x01", "\x7F", "\xE9"})
    EXPECT_EQ(html.find(raw), std::string::npos) << "unescaped " << raw << " in\n" << html;
  // Numeric references are used for the five markup characters, and for the Latin-1 byte, 0xE9
  // being 233. The control character becomes '?', and the backslash has no meaning in HTML and
  // stays.
  const std::string escaped = "&#60;i&#62;a&#60;/i&#62;&#38;&#34;b&#34;&#39;c&#39;\\?&#233;";
  EXPECT_NE(html.find("<dt>bind path</dt><dd>" + escaped + "</dd></div><div><dt>program</dt><dd>" + escaped + "</dd>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<h2>&#60;b&#62;n&#60;/b&#62;&#38;&#34;&#39;?&#233;<span"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>" + escaped + "<span"), std::string::npos) << "an instance by its script\n" << html;
  // Read as unsigned: with a signed char a byte such as 0xE9 would be negative and pass the
  // comparison unnoticed.
  for (unsigned char c : html) EXPECT_LT(c, 0x80) << "the HTML page is ASCII";

  // Label values sit between double quotes, so quotes and backslashes are escaped, while '<' and
  // '&' mean nothing here and stay. The Latin-1 byte is written as UTF-8, in keeping with the
  // charset of this page's content type.
  const std::string metrics = render(s, StatusFormat::OpenMetrics);
  EXPECT_NE(metrics.find("fastcgi_processes_alive{application=\"<b>n</b>&\\\"'?\xC3\xA9\",kind=\"pipe\","
                         "bind_path=\"<i>a</i>&\\\"b\\\"'c'\\\\?\xC3\xA9\"} 0\n"),
            std::string::npos)
      << "quotes and backslashes escaped, control characters as '?', Latin-1 as UTF-8:\n" << metrics;
}

// The client's request a busy process serves: control characters escaped as for every other text,
// cut after kShownRequestChars with "...", and for how long; nothing for an idle one.
TEST(StatusModel, TheRequestOfABusyProcessIsShownEscapedAndCut) {
  const std::string hostile = "GET /a\x01<b>&\"q\"\\?x=\xE9";
  // Fills the request up to exactly kShownRequestChars characters, 19 of them from the text above.
  // The limit must not be smaller than that, or the unsigned subtraction would wrap.
  const std::string tail(status::kShownRequestChars - hostile.size(), 'z');
  struct Case {
    int line;
    std::string request;
    std::string shownText, shownJson, shownHtml;  // the first kShownRequestChars characters, escaped
    // The second row is exactly at the limit and gets no "..."; the third is 8 characters longer
    // and does. The limit counts characters before escaping: the HTML form of the second row is
    // longer than the limit and is still shown whole.
    bool cut;
  } cases[] = {
      {__LINE__, "GET /short", "GET /short", "GET /short", "GET /short", false},
      {__LINE__, hostile + tail, "GET /a?<b>&\"q\"\\?x=\xE9" + tail, "GET /a\\u0001<b>&\\\"q\\\"\\\\?x=\\u00E9" + tail,
       "GET /a?&#60;b&#62;&#38;&#34;q&#34;\\?x=&#233;" + tail, false},
      {__LINE__, hostile + tail + "LEFT-OUT", "GET /a?<b>&\"q\"\\?x=\xE9" + tail,
       "GET /a\\u0001<b>&\\\"q\\\"\\\\?x=\\u00E9" + tail, "GET /a?&#60;b&#62;&#38;&#34;q&#34;\\?x=&#233;" + tail, true},
  };
  for (const Case& c : cases) {
    Snapshot s;
    ProcessStatus busy = process(100, 42500, ProcessState::Running);
    busy.counters = {5, true};
    // The request field needs room for the limit, the 8 characters of "LEFT-OUT" and the
    // terminator; otherwise copy fails and the field keeps its former content.
    copy(busy.request, sizeof busy.request, c.request.c_str());
    // 2500 ms are shown as 2 s, rounded down like the uptimes.
    busy.requestMs = 2500;
    ProcessStatus idle = process(101, 999, ProcessState::Running);
    add(s, application("echo.fcgi", "demo-echo", "C:\\bin\\echo.exe"), {busy, idle});
    const std::string more = c.cut ? "..." : "";

    const std::string text = render(s, StatusFormat::Text);
    EXPECT_NE(text.find("process 100: running, up 42 s, busy, requests served 5, serving \"" + c.shownText + more +
                        "\" for 2 s\n"),
              std::string::npos)
        << "line " << c.line << "\n" << text;
    // The line ends after the served count: an idle process has no "serving" part. The JSON page
    // gives null for it instead.
    EXPECT_NE(text.find("process 101: running, up 0 s, idle, requests served 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("LEFT-OUT"), std::string::npos) << text;

    const std::string jsonText = render(s, StatusFormat::Json);
    json::Value page;
    ASSERT_TRUE(json::parse(jsonText, page)) << jsonText;
    EXPECT_NE(jsonText.find("\"request\":\"" + c.shownJson + more + "\",\"request_seconds\":2"), std::string::npos)
        << "line " << c.line << "\n" << jsonText;
    EXPECT_EQ(page["applications"][0]["processes"][1]["request"].kind, json::Value::Kind::Null) << jsonText;

    const std::string html = render(s, StatusFormat::Html);
    EXPECT_NE(html.find("<td class=\"req\">" + c.shownHtml + more + " (2 s)</td>"), std::string::npos)
        << "line " << c.line << "\n" << html;
    EXPECT_EQ(html.find("\x01"), std::string::npos) << html;
  }
}

// Each family's TYPE and HELP lines, then its samples together; counters end in _total; the page
// ends with # EOF.
TEST(StatusModel, OpenMetricsPage) {
  Snapshot s;
  fill(s);
  const std::string page = render(s, StatusFormat::OpenMetrics);
  // Excerpts, not the whole page. Those of several lines also show that the samples of a family
  // follow each other in the order of the snapshot, that pools with none alive still get a sample
  // of 0, and that further labels such as cause and pid come after the three that name the pool.
  const char* expected[] = {
      "# TYPE fastcgi_uptime_seconds gauge\n# HELP fastcgi_uptime_seconds Seconds since the module loaded.\n"
      "fastcgi_uptime_seconds 3723\n",
      "fastcgi_applications 3\n",
      "fastcgi_instances 1\n",
      "fastcgi_processes_alive{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\"} 2\n"
      "fastcgi_processes_alive{application=\"hello.fcgi\",kind=\"tcp\",bind_path=\"localhost:9001\"} 0\n"
      "fastcgi_processes_alive{application=\".fcgx\",kind=\"template\",bind_path=\"\"} 0\n"
      "fastcgi_processes_alive{application=\"D:\\\\docs\\\\first.fcgx\",kind=\"instance\","
      "bind_path=\"0123456789abcdef0123456789abcdef\"} 1\n",
      "fastcgi_crash_loop_wait_seconds{application=\"hello.fcgi\",kind=\"tcp\",bind_path=\"localhost:9001\"} 3\n",
      "# TYPE fastcgi_requests_served counter\n",
      "fastcgi_requests_served_total{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\"} 7\n",
      "fastcgi_requests_failed_total{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\","
      "cause=\"client_gone\"} 4\n",
      "fastcgi_processes_killed_total{application=\"hello.fcgi\",kind=\"tcp\",bind_path=\"localhost:9001\"} 1\n",
      "fastcgi_process_busy{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\",pid=\"100\"} 1\n"
      "fastcgi_process_busy{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\",pid=\"101\"} 0\n",
      "fastcgi_process_requests_served_total{application=\"echo.fcgi\",kind=\"pipe\",bind_path=\"demo-echo\","
      "pid=\"100\"} 5\n",
  };
  for (const char* text : expected) EXPECT_NE(page.find(text), std::string::npos) << text << "\nin\n" << page;
  // The marker with its newline is 6 characters, so nothing may follow it.
  EXPECT_EQ(page.substr(page.size() - 6), "# EOF\n");

  // Families stand whole: a family's name is never met again once another family began.
  std::vector<std::string> done;
  // Goes through the page line by line. The newline that ends the last line brings at to
  // page.size(), which ends the loop.
  for (size_t at = 0; at < page.size();) {
    const size_t end = page.find('\n', at);
    const std::string line = page.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) != 0) continue;
    // "# TYPE " is 7 characters long, and the name runs to the next space: "# TYPE
    // fastcgi_requests_served counter" gives fastcgi_requests_served, without the _total of its
    // samples.
    const std::string family = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_EQ(std::count(done.begin(), done.end(), family), 0) << family << " announced twice";
    done.push_back(family);
  }
  // The causes of failure share one family and differ by the cause label, so it is announced once
  // and not once for each cause.
  EXPECT_EQ(std::count(done.begin(), done.end(), "fastcgi_requests_failed"), 1);
}

}  // namespace
