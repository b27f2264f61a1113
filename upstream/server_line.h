// The servers of an application on other machines, as its `Servers` value (REG_MULTI_SZ) lists
// them: one a line, the words of a line separated by spaces or tabs.
//
//   "web1.example:9000"                 a server, weight 1
//   "10.0.0.7:9000 weight=3"            three times the share of a weight 1 server
//   "10.0.0.9:9000 backup"              only while no other server is up
//
// A line that is no such server (no port, a port outside 1..65535, an unknown word, a weight
// outside 1..100) is refused with a text that says why; a line of blanks only is no server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upstream {

inline constexpr size_t kHostRoom = 256;   // a host name: 255 characters and a terminator
inline constexpr uint32_t kMostWeight = 100;

struct ServerLine {
  char host[kHostRoom] = {};
  uint16_t port = 0;
  uint32_t weight = 1;
  bool backup = false;
};

enum class LineVerdict { Server, Blank, Malformed };

// Reads one line; for Malformed, `why` (room `whyRoom`) says what is wrong with it.
LineVerdict parseServerLine(std::string_view line, ServerLine& server, char* why, size_t whyRoom);

// The strings of a REG_MULTI_SZ value, one at a time off the front of `rest` (at first the whole
// value): each ends at a NUL; the list ends at an empty string or at the end of the bytes.
//
//   for (std::string_view rest = value, line; takeMultiStringLine(rest, line);) use(line);
bool takeMultiStringLine(std::string_view& rest, std::string_view& line);

}  // namespace upstream
