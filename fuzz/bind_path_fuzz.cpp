// Bind paths as the registry gives them: the port after the first colon, the pipe name, the host
// before the colon and the listening rules. Checked against a plain reading of each rule.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "os_win32/bind_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  // Exactly the text's bytes, so a read past its terminator shows.
  std::unique_ptr<char[]> bindPath(new char[text.size() + 1]);
  std::memcpy(bindPath.get(), text.c_str(), text.size() + 1);
  const char* path = bindPath.get();

  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  uint16_t port = transport::ParseBindPort(path);
  if (colon == std::string::npos) {
    FUZZ_CHECK(port == 0);
  } else {
    // At most five characters after the colon count, read as atoi reads them.
    long number = std::strtol(text.substr(colon + 1, 5).c_str(), nullptr, 10);
    FUZZ_CHECK(port == static_cast<uint16_t>(number));
    // A bind path that counts as in range reaches the port its text says, or names a pipe when no
    // number follows its colon; never a port cut or wrapped from a larger number.
    if (transport::IsBindPortInRange(path)) {
      const std::string rest = text.substr(colon + 1);
      const size_t digits = rest.find_first_of("0123456789");
      const bool hasNumber = digits != std::string::npos && rest.find_first_not_of(" \t\n\v\f\r") == digits;
      if (hasNumber) {
        const std::string whole = rest.substr(digits, rest.find_first_not_of("0123456789", digits) - digits);
        FUZZ_CHECK(port != 0 && whole.find_first_not_of('0') != std::string::npos &&
                   std::strtoul(whole.c_str(), nullptr, 10) == port);
      } else {
        FUZZ_CHECK(port == 0);
      }
    }
  }
  FUZZ_CHECK(transport::BuildPipeName(path) == std::string(transport::kPipeNamePrefix) + text);
  FUZZ_CHECK(transport::ConnectHostOf(path) == (host.empty() ? "localhost" : host));
  bool all = transport::ListensOnAllAddresses(path);
  FUZZ_CHECK(all == (colon == 0));
  FUZZ_CHECK(transport::IsListenHostAllowed(path) == (all || text.compare(0, 9, "localhost") == 0));
  return 0;
}
