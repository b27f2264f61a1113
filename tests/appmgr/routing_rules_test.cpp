/*
 * Checks route choice on plain strings and a small linked table, so no file, registry key or
 * running manager is needed. A request path goes through cutRequestPath, which shortens the
 * caller's buffer in place; chooseRoute then walks the rows with that cut and an instance name,
 * and restore puts the buffer back. The decide helper turns the outcome into short text, so that
 * each case reads as a path and its expected answer. The digest-to-name formatting is checked by
 * itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmgr/routing_rules.h"

namespace {

TEST(RoutingRules, PathCutAndRestore) {
  // A null extension means that the file name has no dot. In "D:/my.dir/file" the dotted folder is
  // taken for the script and "/file" for path info, because the cut looks at text alone.
  struct Case { int line; const char* path; const char* cutPath; const char* extension; const char* fileName; } cases[] = {
      {__LINE__, "D:/docs/app.php", "D:/docs/app.php", ".php", "app.php"},
      {__LINE__, "D:/docs/app.php/extra/info", "D:/docs/app.php", ".php", "app.php"},
      {__LINE__, "D:\\docs\\app.php\\extra", "D:\\docs\\app.php", ".php", "app.php"},
      {__LINE__, "D:/my.dir/file", "D:/my.dir", ".dir", "my.dir"},
      {__LINE__, "D:/a/report", "D:/a/report", nullptr, "report"},
      {__LINE__, "D:\\a\\b.fcgi", "D:\\a\\b.fcgi", ".fcgi", "b.fcgi"},
      {__LINE__, "report.exe", "report.exe", ".exe", "report.exe"},
      {__LINE__, "plain", "plain", nullptr, "plain"},
  };
  for (const auto& c : cases) {
    // The cut writes into the text, so each case works on its own copy of the literal.
    std::string path = c.path;
    PathCut cut = cutRequestPath(path.data());
    EXPECT_STREQ(path.c_str(), c.cutPath) << "line " << c.line;
    if (c.extension) EXPECT_STREQ(cut.extension, c.extension) << "line " << c.line;
    else EXPECT_EQ(cut.extension, nullptr) << "line " << c.line;
    EXPECT_STREQ(cut.fileName, c.fileName) << "line " << c.line;
    cut.restore();
    EXPECT_EQ(path, std::string(c.path)) << "line " << c.line;
  }
}

TEST(RoutingRules, InstanceNameIsLowercaseHexInDigestOrder) {
  const unsigned char digest[16] = {0x00, 0x01, 0xab, 0xCD, 0xef, 0x10, 0x99, 0xff,
                                    0x7f, 0x80, 0x0a, 0xa0, 0x12, 0x34, 0x56, 0x78};
  char name[kInstanceNameRoom];
  formatInstanceName(digest, name);
  EXPECT_STREQ(name, "0001abcdef1099ff7f800aa012345678");
}

struct Row {
  const char* name;
  const char* bindPath;
  Row* nextRow = nullptr;
};

// The links point into this object's own vector: a copied Table would still link to the original's
// rows, and growing the vector would leave them dangling.
struct Table {
  std::vector<Row> rows;
  explicit Table(std::vector<Row> r) : rows(std::move(r)) {
    for (size_t i = 0; i + 1 < rows.size(); ++i) rows[i].nextRow = &rows[i + 1];
  }
  Row* first() { return rows.empty() ? nullptr : &rows[0]; }
};

// Which row serves a path, as "serve:<index>", "make:<index>:script|noscript" or "none".
std::string decide(Table& table, const char* requestPath, const char* instanceName) {
  std::string path = requestPath;
  PathCut cut = cutRequestPath(path.data());
  auto choice = chooseRoute(table.first(), [](Row* r) { return r->nextRow; }, cut, instanceName);
  cut.restore();
  if (choice.kind == RouteChoice<Row>::None) return "none";
  std::string index = std::to_string(choice.node - &table.rows[0]);
  if (choice.kind == RouteChoice<Row>::Serve) return "serve:" + index;
  return "make:" + index + (choice.withScriptPath ? ":script" : ":noscript");
}

TEST(RoutingRules, DecisionTable) {
  Table table({
      {".fcgi", "fcgiapp"},
      {"", "0123456789abcdef0123456789abcdef"},
      {".php", ""},
      {"index.php", "indexpool"},
      {"report.exe", ""},
      {"NOEXT", "noextpool"},
  });
  // Upper case here against lower case in row 1, so the match has to ignore letter case. With this
  // name "D:/x/a.php" is served by row 1; with "n1" the walk goes on to the .php template in row
  // 2.
  const char* kInstance = "0123456789ABCDEF0123456789ABCDEF";
  struct Case { int line; const char* path; const char* instance; const char* want; } cases[] = {
      {__LINE__, "D:/x/a.fcgi", "n1", "serve:0"},
      {__LINE__, "D:/x/A.FCGI/more", "n1", "serve:0"},
      {__LINE__, "D:/x/a.php", "n1", "make:2:script"},
      {__LINE__, "D:/x/a.php", kInstance, "serve:1"},
      {__LINE__, "D:/x/index.php", "n1", "make:2:script"},
      {__LINE__, "D:/a/report.exe", "n1", "make:4:noscript"},
      {__LINE__, "D:/a/REPORT.EXE/x", "n1", "make:4:noscript"},
      {__LINE__, "D:/a/noext", "n1", "serve:5"},
      {__LINE__, "noext", "n1", "serve:5"},
      {__LINE__, "D:/a/other.txt", "n1", "none"},
      {__LINE__, "D:/a/fcgi", "n1", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(table, c.path, c.instance), c.want) << "line " << c.line;

  // The same two rows in the opposite order give the opposite answer: the first match wins, not
  // the more specific one.
  Table indexFirst({{"index.php", "indexpool"}, {".php", ""}});
  EXPECT_EQ(decide(indexFirst, "D:/x/index.php", "n1"), "serve:0");
  Table empty({});
  EXPECT_EQ(decide(empty, "D:/x/a.php", "n1"), "none");
}

}  // namespace
