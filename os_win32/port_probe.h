// Whether a TCP port can be listened on now, asked the way a pool listens (a plain bind, no
// address reuse), and which process holds it when the system says. For the configuration check.
#pragma once

#include <cstdint>
#include <string>

namespace os {

struct PortProbe {
  bool free = false;
  bool inUse = false;          // refused because another socket holds the port
  int error = 0;               // the system's error of the refused bind
  uint32_t holderId = 0;       // the process listening on the port; 0 when the system does not say
  std::string holderName;      // its executable's file name, when known
};

// `allAddresses`: every local address (a bind path ":N"), else the loopback address.
PortProbe probeTcpListen(uint16_t port, bool allAddresses);

// A running process other than this one whose executable's file name is `fileName` (letter case
// ignored); 0 when none.
uint32_t processRunning(const std::string& fileName);

}  // namespace os
