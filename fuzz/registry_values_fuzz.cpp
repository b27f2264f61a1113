// Registry values as stored by whoever edits the registry: the stored type and bytes decide what a
// value counts as, and the two list values (Environment, CustomVars) are split into their parts.
// Checked against a plain reading of the rules, and that every part lies inside its text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appmgr/registry_values.h"
#include "fuzz/fuzz_check.h"

namespace {

std::vector<std::string> expectedEntries(std::string_view text, char end, char dropped, size_t most) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; parts.size() < most && (at = text.find(end, start)) != std::string_view::npos; start = at + 1) {
    std::string part(text.substr(start, at - start));
    if (!part.empty() && part.back() == dropped) part.pop_back();
    parts.push_back(part);
  }
  return parts;
}

void checkScalars(const registry::StoredValue& value, size_t room) {
  std::optional<uint32_t> dword = registry::dwordValue(value);
  FUZZ_CHECK(dword.has_value() == (value.read && value.type == registry::kTypeDword && value.length == 4));

  std::vector<char> out(room + 1, '#');   // one guard byte past the room
  bool text = registry::textValue(value, out.data(), room);
  size_t length = strnlen(reinterpret_cast<const char*>(value.bytes), value.length);
  FUZZ_CHECK(text == (value.read && value.type == registry::kTypeSz && length < room));
  if (text) FUZZ_CHECK(std::memcmp(out.data(), value.bytes, length) == 0 && out[length] == '\0');
  FUZZ_CHECK(out[room] == '#');
}

void checkLists(const registry::StoredValue& value) {
  std::optional<std::string_view> text = registry::binaryText(value);
  FUZZ_CHECK(text.has_value() == (value.read && value.type == registry::kTypeBinary));
  if (!text) return;
  const char* bytes = reinterpret_cast<const char*>(value.bytes);
  FUZZ_CHECK(bytes ? text->data() == bytes && text->size() == strnlen(bytes, value.length) : text->empty());

  std::vector<std::string_view> entries;
  for (std::string_view rest = *text, entry; registry::takeEnvironmentEntry(rest, entry);) entries.push_back(entry);
  std::vector<std::string> expected = expectedEntries(*text, '\r', '\n', SIZE_MAX);
  FUZZ_CHECK(entries.size() == expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(entries[i] == expected[i]);
    FUZZ_CHECK(entries[i].data() >= text->data() && entries[i].data() + entries[i].size() <= text->data() + text->size());
  }

  // The module splits the names in place, in the buffer the value was read into (never null; new char[0] is not).
  std::unique_ptr<char[]> buffer(new char[text->size()]);
  std::copy(text->begin(), text->end(), buffer.get());
  const char* names[registry::kMaxCustomVars];
  int count = registry::splitCustomVarNames(buffer.get(), text->size(), names);
  expected = expectedEntries(*text, '\n', '\r', registry::kMaxCustomVars);
  FUZZ_CHECK(count == static_cast<int>(expected.size()));
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(names[i] >= buffer.get() && names[i] + expected[i].size() < buffer.get() + text->size());
    FUZZ_CHECK(names[i] == expected[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte says how the query went and the stored type, the second the room offered.
  registry::StoredValue value;
  value.read = (data[0] & 0x80) == 0;
  value.type = data[0] & 0x07;
  size_t room = data[1] + 1;
  std::vector<unsigned char> bytes(data + 2, data + size);   // exactly the stored bytes, for ASan
  value.bytes = bytes.empty() ? nullptr : bytes.data();
  value.length = bytes.size();
  if (value.bytes) {
    checkScalars(value, room);
  } else {
    char out[1];
    FUZZ_CHECK(registry::textValue(value, out, 1) == (value.read && value.type == registry::kTypeSz));
  }
  checkLists(value);
  return 0;
}
