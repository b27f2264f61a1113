// Address lists as the application's environment gives them, matched against a peer's address.
// Checked: the dotted-decimal form reads back as the address and fits its room; a peer matches
// exactly when one entry, split on " ,;:\t", equals that form.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "os_win32/address_list.h"

namespace {

bool expectedMatch(const std::string& list, const std::string& peer) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(" ,;:\t", start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, peer) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t peer[4] = {data[0], data[1], data[2], data[3]};
  char form[16];
  std::memset(form, '#', sizeof form);
  transport::formatDottedDecimal(peer, form);
  FUZZ_CHECK(strnlen(form, sizeof form) < sizeof form);
  unsigned a, b, c, d;
  FUZZ_CHECK(std::sscanf(form, "%u.%u.%u.%u", &a, &b, &c, &d) == 4);
  FUZZ_CHECK(a == peer[0] && b == peer[1] && c == peer[2] && d == peer[3]);

  std::string list(reinterpret_cast<const char*>(data) + 4, strnlen(reinterpret_cast<const char*>(data) + 4, size - 4));
  std::unique_ptr<char[]> exact(new char[list.size() + 1]);
  std::memcpy(exact.get(), list.c_str(), list.size() + 1);
  FUZZ_CHECK(transport::AddressInList(peer, exact.get()) == expectedMatch(list, form));
  FUZZ_CHECK(transport::AddressInList(peer, nullptr));
  return 0;
}
