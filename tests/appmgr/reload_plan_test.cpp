// The reload's decision on plain settings: which applications are added, changed, removed, kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmgr/reload_plan.h"

namespace {

using reload::AppSettings;
using reload::Fate;

// Two calls with equal arguments give equal settings, so a row sees a change only where it asks
// for one, for example a maxServers of 8 against the default 4.
AppSettings app(const char* name, const char* bindPath = "", uint32_t maxServers = 4) {
  AppSettings a;
  a.name = name;
  a.bindPath = bindPath;
  a.appPath = "C:\\apps\\app.exe";
  // The length 7 is needed because the text holds a NUL: without it the string would end after
  // "A=1" and the row that changes B would compare equal environments.
  a.environment = std::string("A=1\0B=2", 7);
  a.startServers = 1;
  a.maxServers = maxServers;
  return a;
}

// Packs both lists of a plan into one comparable text, in list order: one kept and one added
// application against one in force read "KA|-".
std::string fates(const reload::Plan& plan) {
  std::string text;
  for (Fate f : plan.loaded) text += f == Fate::Added ? 'A' : f == Fate::Changed ? 'C' : 'K';
  text += '|';
  for (bool r : plan.retired) text += r ? 'R' : '-';
  return text;
}

// A changed application also retires its old entry, so the R marks in a row equal changed plus
// removed. In the last row b takes over p1 from a: its own settings are the same, but its pool was
// a's, so it counts as changed, a as removed, and both old entries are retired ("C|RR").
TEST(ReloadPlan, EachApplicationGetsItsFate) {
  auto changed = [](void (*edit)(AppSettings&)) {
    // Starts from the same settings as the rows' in-force side, so the edit is the only
    // difference.
    AppSettings a = app("php", "p1");
    edit(a);
    return a;
  };
  struct Case {
    // The row's source line, put into the trace, since all rows fail at the same expectations.
    int line;
    std::vector<AppSettings> inForce, loaded;
    const char* fates;  // loaded: Added, Changed, Kept | in force: Retired or kept (-)
    uint32_t added, changed, removed, kept;
  } cases[] = {
      {__LINE__, {}, {}, "|", 0, 0, 0, 0},
      {__LINE__, {app("php", "p1")}, {app("php", "p1")}, "K|-", 0, 0, 0, 1},
      {__LINE__, {app("php", "p1")}, {app("PHP", "p1")}, "K|-", 0, 0, 0, 1},
      {__LINE__, {app("php", "p1")}, {app("php", "p1"), app("perl", "p2")}, "KA|-", 1, 0, 0, 1},
      {__LINE__, {app("php", "p1"), app("perl", "p2")}, {app("perl", "p2")}, "K|R-", 0, 0, 1, 1},
      {__LINE__, {app("php", "p1")}, {app("php", "p1", 8)}, "C|R", 0, 1, 0, 0},
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.environment = std::string("A=1\0B=3", 7); })},
       "C|R", 0, 1, 0, 0},
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.args = "-x"; })}, "C|R", 0, 1, 0, 0},
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.bindPath = "p2"; })}, "C|R", 0, 1, 0, 0},
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.dispatch.queueTimeout = 5; })}, "C|R", 0, 1, 0, 0},
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.documentRoot = "/srv"; })}, "C|R", 0, 1, 0, 0},
      // An application on other machines whose servers (or their balancing values) changed.
      {__LINE__, {app("php", "p1")}, {changed([](AppSettings& a) { a.servers = "127.0.0.1:9001"; })}, "C|R", 0, 1, 0, 0},
      {__LINE__, {app(".php")}, {app(".php"), app("a", "p1")}, "KA|-", 1, 0, 0, 1},
      // Two on one bind path: the second is served by the first's pool, so it is kept only with it.
      {__LINE__, {app("a", "p1"), app("b", "p1")}, {app("a", "p1", 8), app("b", "p1")}, "CC|RR", 0, 2, 0, 0},
      {__LINE__, {app("a", "p1"), app("b", "p1")}, {app("a", "p1"), app("b", "p1", 8)}, "KC|-R", 0, 1, 0, 1},
      {__LINE__, {app("b", "p1")}, {app("a", "p1"), app("b", "p1")}, "AC|R", 1, 1, 0, 0},
      {__LINE__, {app("a", "p1"), app("b", "p1")}, {app("b", "p1")}, "C|RR", 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    const reload::Plan plan = reload::planReload(c.inForce, c.loaded);
    EXPECT_EQ(fates(plan), c.fates);
    EXPECT_EQ(plan.added, c.added);
    EXPECT_EQ(plan.changed, c.changed);
    EXPECT_EQ(plan.removed, c.removed);
    EXPECT_EQ(plan.kept, c.kept);
  }
}

// The block ends at an empty string, which the literals' implicit final NUL supplies. The text
// keeps each entry's own NUL but not that end mark, hence 8 characters for two entries of 4.
// Entries are dropped by their whole name: _FCGI_MUTEXES stays although it begins like
// _FCGI_MUTEX_.
TEST(ReloadPlan, EnvironmentTextIsTheBlockWithoutItsPerProcessEntries) {
  EXPECT_EQ(reload::environmentText(nullptr), "");
  EXPECT_EQ(reload::environmentText("\0"), "");
  EXPECT_EQ(reload::environmentText("A=1\0B=2\0"), std::string("A=1\0B=2\0", 8));
  // The numbers of each process's own handles are no setting.
  EXPECT_EQ(reload::environmentText("A=1\0_FCGI_MUTEX_=12\0_FCGI_SHUTDOWN_EVENT_=16\0_FCGI_MUTEXES=1\0"),
            std::string("A=1\0_FCGI_MUTEXES=1\0", 20));
}

}  // namespace
