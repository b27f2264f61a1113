// Routing decisions over any table of applications, free of the platform.
//
//   "D:/docs/app.php/extra"  ─cut─>  "D:/docs/app.php" | "/extra"     (put back by restore())
//        extension ".php"   file name "app.php"   instance name md5("D:/docs/app.php") in hex
//
//   pass 1: the first per-script instance (empty name) whose bind path is the instance name
//   pass 2: the first mapping whose name is the extension (".x") or the file name, in table order
#pragma once

#include <cstddef>
#include <cstdint>

// The request path cut after its extension; the cut character is put back by restore().
struct PathCut {
  char* cutAt = nullptr;
  char savedChar = '\0';
  const char* extension = nullptr;  // from the last "." to the end of the cut path; null when none
  const char* fileName = nullptr;   // after the last "/", else after the last "\", else the whole text
  void restore() {
    if (cutAt) *cutAt = savedChar;
    cutAt = nullptr;
  }
};

// Why a path routes to no application: no application maps it, the script a template maps does
// not exist (nothing to serve: a 404 for the client), or anything else (memory, a path too long).
enum class RouteMiss { None, NoApplication, NoScript, Other };

PathCut cutRequestPath(char* path);

inline constexpr size_t kInstanceNameRoom = 33;
// 32 lowercase hexadecimal digits, two per digest byte in digest order, and a terminator.
void formatInstanceName(const unsigned char digest[16], char out[kInstanceNameRoom]);

bool isInstanceNamed(const char* name, const char* bindPath, const char* instanceName);
bool mapsRequest(const char* name, const PathCut& cut);

// What route does for one request. `node` is the matched application (null for none).
template <typename Node>
struct RouteChoice {
  enum Kind { None, Serve, Instantiate } kind = None;
  Node* node = nullptr;
  bool withScriptPath = false;  // the instance gets the script path as its argument
};

// The first pass: the first per-script instance named `instanceName`, or null. Nodes expose
// `name` and `bindPath` texts; `next` walks the table from `first`.
template <typename Node, typename Next>
Node* findInstance(Node* first, Next next, const char* instanceName) {
  for (Node* n = first; n; n = next(n))
    if (isInstanceNamed(n->name, n->bindPath, instanceName)) return n;
  return nullptr;
}

// Both passes.
template <typename Node, typename Next>
RouteChoice<Node> chooseRoute(Node* first, Next next, const PathCut& cut, const char* instanceName) {
  RouteChoice<Node> choice;
  if (Node* instance = findInstance(first, next, instanceName)) {
    choice.kind = RouteChoice<Node>::Serve;
    choice.node = instance;
    return choice;
  }
  for (Node* n = first; n; n = next(n)) {
    if (!mapsRequest(n->name, cut)) continue;
    choice.node = n;
    if (n->bindPath[0] != '\0') {
      choice.kind = RouteChoice<Node>::Serve;
    } else {
      choice.kind = RouteChoice<Node>::Instantiate;
      choice.withScriptPath = n->name[0] == '.';
    }
    return choice;
  }
  return choice;
}
