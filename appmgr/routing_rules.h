// Routing decisions over any table of applications, free of the platform.
//
//   "D:/docs/app.php/extra"  ─cut─>  "D:/docs/app.php" | "/extra"     (put back by restore())
//        extension ".php"   file name "app.php"   instance name: md5 of the script's own spelling
//                                                 (the system's, "D:\docs\app.php"), in hex
//
//   pass 1: the first per-script instance (empty name) whose bind path is the instance name
//   pass 2: the first mapping whose name is the extension (".x") or the file name, in table order
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// The first pass: the first per-script instance named `instanceName`, or null. Nodes expose `name` and
// `bindPath` texts; `next` walks the table from `first`.
template <typename Node, typename Next>
Node* findInstance(Node* first, Next next, const char* instanceName) {
  for (Node* n = first; n; n = next(n))
    if (isInstanceNamed(n->name, n->bindPath, instanceName)) return n;
  return nullptr;
}

// The second pass: the first configured application (a pool or a template) that maps the
// request, in table order.
template <typename Node, typename Next>
Node* findMapping(Node* first, Next next, const PathCut& cut) {
  for (Node* n = first; n; n = next(n))
    if (mapsRequest(n->name, cut)) return n;
  return nullptr;
}

// Whether the table holds any per-script instance (an empty name with a bind path).
template <typename Node, typename Next>
bool holdsInstances(Node* first, Next next) {
  for (Node* n = first; n; n = next(n))
    if (n->name[0] == '\0' && n->bindPath[0] != '\0') return true;
  return false;
}

// Both passes. The script's instance name comes from `instanceName()`, asked for only when it can
// matter (the table holds an instance, or a template maps the request), since naming a script may
// cost a look at the file; null means no instance can be had for it.
template <typename Node, typename Next, typename InstanceName,
          typename = std::enable_if_t<std::is_invocable_r_v<const char*, InstanceName&>>>
RouteChoice<Node> chooseRoute(Node* first, Next next, const PathCut& cut, InstanceName instanceName) {
  RouteChoice<Node> choice;
  Node* mapping = findMapping(first, next, cut);
  const bool toTemplate = mapping && mapping->bindPath[0] == '\0';
  const char* name = toTemplate || holdsInstances(first, next) ? instanceName() : nullptr;
  if (Node* instance = name ? findInstance(first, next, name) : nullptr) {
    choice.kind = RouteChoice<Node>::Serve;
    choice.node = instance;
    return choice;
  }
  if (!mapping || (toTemplate && !name)) return choice;
  choice.node = mapping;
  choice.kind = toTemplate ? RouteChoice<Node>::Instantiate : RouteChoice<Node>::Serve;
  choice.withScriptPath = toTemplate && mapping->name[0] == '.';
  return choice;
}

// The same with the instance name known beforehand.
template <typename Node, typename Next>
RouteChoice<Node> chooseRoute(Node* first, Next next, const PathCut& cut, const char* instanceName) {
  return chooseRoute(first, next, cut, [instanceName]() -> const char* { return instanceName; });
}
