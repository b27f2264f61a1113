// Routing over the request path, which the client chooses: the cut after the extension, the file
// name, the instance name and the match of a table's names. Checked: the cut is put back
// exactly; extension and file name lie inside the cut path and have the forms the rules give;
// the instance name is the digest in lowercase hexadecimal; a chosen route names a table entry
// that matches.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appmgr/routing_rules.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

namespace {

struct Node {
  std::string nameText, bindText;
  const char* name;
  const char* bindPath;
  Node* following = nullptr;
};

void checkCut(const PathCut& cut, const char* path, const std::string& original) {
  size_t length = std::strlen(path);
  FUZZ_CHECK(original.compare(0, length, path) == 0);
  FUZZ_CHECK((cut.extension != nullptr) == (original.find('.') != std::string::npos));
  if (cut.extension) {
    FUZZ_CHECK(cut.extension >= path && cut.extension < path + length && cut.extension[0] == '.');
    FUZZ_CHECK(std::strchr(cut.extension + 1, '.') == nullptr && std::strchr(cut.extension, '/') == nullptr);
  }
  FUZZ_CHECK(cut.fileName >= path && cut.fileName <= path + length);
  FUZZ_CHECK(std::strchr(cut.fileName, '/') == nullptr);
  if (cut.cutAt) FUZZ_CHECK(cut.cutAt == path + length && (cut.savedChar == '/' || cut.savedChar == '\\'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  unsigned char digest[16];
  for (unsigned char& byte : digest) byte = in.byte();
  char instance[kInstanceNameRoom];
  std::memset(instance, '#', sizeof instance);
  formatInstanceName(digest, instance);
  FUZZ_CHECK(std::strlen(instance) == 32);
  for (int i = 0; i < 16; ++i) {
    unsigned value = 0;
    FUZZ_CHECK(std::strspn(instance + 2 * i, "0123456789abcdef") >= 2);
    std::sscanf(std::string(instance + 2 * i, 2).c_str(), "%x", &value);
    FUZZ_CHECK(value == digest[i]);
  }

  // A table of a few applications, then the path (exactly its bytes, for ASan).
  std::vector<std::unique_ptr<Node>> table;
  for (size_t n = in.byte() % 6; n > 0; --n) {
    auto node = std::make_unique<Node>();
    node->nameText = in.text(40).c_str();
    node->bindText = in.flag() ? std::string(instance) : in.text(40).c_str();
    node->name = node->nameText.c_str();
    node->bindPath = node->bindText.c_str();
    if (!table.empty()) table.back()->following = node.get();
    table.push_back(std::move(node));
  }
  std::string original = in.rest();
  original = original.substr(0, original.find('\0'));
  std::unique_ptr<char[]> path(new char[original.size() + 1]);
  std::memcpy(path.get(), original.c_str(), original.size() + 1);

  PathCut cut = cutRequestPath(path.get());
  checkCut(cut, path.get(), original);

  Node* first = table.empty() ? nullptr : table.front().get();
  RouteChoice<Node> choice = chooseRoute(first, [](Node* n) { return n->following; }, cut, instance);
  if (choice.kind == RouteChoice<Node>::None) {
    FUZZ_CHECK(choice.node == nullptr);
    for (const auto& node : table) FUZZ_CHECK(!mapsRequest(node->name, cut) && !isInstanceNamed(node->name, node->bindPath, instance));
  } else {
    FUZZ_CHECK(choice.node != nullptr);
    FUZZ_CHECK(isInstanceNamed(choice.node->name, choice.node->bindPath, instance) || mapsRequest(choice.node->name, cut));
    FUZZ_CHECK((choice.kind == RouteChoice<Node>::Instantiate) == (choice.node->bindPath[0] == '\0'));
  }

  cut.restore();
  FUZZ_CHECK(original == path.get());
  return 0;
}
