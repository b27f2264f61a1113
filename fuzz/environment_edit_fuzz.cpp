// The environment block the module hands to each application process: a block given as
// NUL-ended entries, edited by the entries of an application's Environment value. Checked against
// a list of entries edited by the same rule (the last entry of the name, ignoring ASCII case,
// is replaced in its place, else the entry is appended), byte for byte after every edit.
#include <string>
#include <string_view>
#include <vector>

#include "appmgr/environment_edit.h"
#include "appmgr/registry_values.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

namespace {

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Model {
  std::vector<std::string> entries;

  bool set(std::string_view text) {
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    std::string_view name = text.substr(0, equals);
    for (size_t i = entries.size(); i-- > 0;) {
      size_t at = entries[i].find('=');
      if (at != std::string::npos && sameIgnoringAsciiCase(std::string_view(entries[i]).substr(0, at), name)) {
        entries[i] = std::string(text);
        return true;
      }
    }
    entries.emplace_back(text);
    return true;
  }

  std::string block() const {
    std::string bytes;
    for (const std::string& entry : entries) bytes.append(entry).append(1, '\0');
    return bytes.append(1, '\0');
  }
};

void checkSame(const EnvironmentBytes& environment, const Model& model) {
  std::string expected = model.block();
  FUZZ_CHECK(environment.data() != nullptr);
  FUZZ_CHECK(environment.size() == expected.size());
  FUZZ_CHECK(std::string(environment.data(), environment.size()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  // The starting block: its entries are the NUL-separated texts, up to the first empty one.
  std::string given = in.take(in.number<uint16_t>() % 1024);
  Model model;
  for (size_t start = 0; start < given.size();) {
    size_t nul = given.find('\0', start);
    std::string entry = given.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
    if (entry.empty()) break;
    model.entries.push_back(entry);
    start = nul == std::string::npos ? given.size() : nul + 1;
  }
  std::string startBlock = model.block();
  FUZZ_CHECK(environmentBlockSize(startBlock.data()) == startBlock.size());

  EnvironmentBytes environment;
  FUZZ_CHECK(environment.assign(startBlock.data()));
  checkSame(environment, model);

  // The Environment value as the registry stores it, read the way the module reads it.
  std::string rest = in.rest();
  std::vector<unsigned char> stored(rest.begin(), rest.end());
  registry::StoredValue value{true, registry::kTypeBinary, stored.data(), stored.size()};
  std::string_view text = registry::binaryText(value).value_or(std::string_view());
  for (std::string_view rest = text, entry; registry::takeEnvironmentEntry(rest, entry);) {
    FUZZ_CHECK(environment.setEntry(entry) == model.set(entry));
    checkSame(environment, model);
  }

  EnvironmentBytes moved(std::move(environment));
  FUZZ_CHECK(environment.data() == nullptr && environment.size() == 0);
  checkSame(moved, model);
  return 0;
}
