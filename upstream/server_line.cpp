/*
 * Splits a list of server lines and reads each into a host, a port, a weight and a backup flag. A
 * caller takes one line at a time off the list, then has it parsed word by word: the address
 * first, options after it in either order. The first word that fails ends the line as Malformed,
 * with the reason in the caller's buffer. Lines and words are views into the caller's text, which
 * must outlive them.
 */
#include "upstream/server_line.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace upstream {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word of `rest`, taken off its front; false when only blanks are left.
bool takeWord(std::string_view& rest, std::string_view& word) {
  size_t start = 0;
  while (start < rest.size() && isBlank(rest[start])) ++start;
  if (start == rest.size()) return false;
  size_t end = start;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return true;
}

// A plain decimal number of at most 9 digits, no sign.
bool decimal(std::string_view text, uint32_t& value) {
  // Nine digits give at most 999999999, so the sum below cannot overflow 32 bits.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// `text` must hold exactly one %.*s: the word is a view without a terminator, so its length goes
// along.
LineVerdict refuse(char* why, size_t room, const char* text, std::string_view word) {
  std::snprintf(why, room, text, static_cast<int>(word.size()), word.data());
  return LineVerdict::Malformed;
}

LineVerdict parseAddress(std::string_view word, ServerLine& server, char* why, size_t room) {
  // Split at the last colon: "a:b:80" gives host "a:b", which the character check then refuses.
  const size_t colon = word.rfind(':');
  if (colon == std::string_view::npos) return refuse(why, room, "[%.*s] has no port (host:port)", word);
  const std::string_view host = word.substr(0, colon), port = word.substr(colon + 1);
  if (host.empty()) return refuse(why, room, "[%.*s] has no host before its port", word);
  for (char c : host)
    if (!isHostCharacter(c)) return refuse(why, room, "[%.*s]: a host name has letters, digits, '.', '-' only", word);
  uint32_t number = 0;
  if (!decimal(port, number) || number == 0 || number > 65535)
    return refuse(why, room, "[%.*s]: the port is not a number from 1 to 65535", word);
  if (!base::copyTextInto(server.host, sizeof server.host, host)) {
    std::snprintf(why, room, "a host name of %zu characters: longer than 255", host.size());
    return LineVerdict::Malformed;
  }
  server.port = static_cast<uint16_t>(number);
  return LineVerdict::Server;
}

LineVerdict parseOption(std::string_view word, ServerLine& server, bool& weightSeen, char* why, size_t room) {
  constexpr std::string_view kWeight = "weight=";
  if (word == "backup") {
    if (server.backup) return refuse(why, room, "[%.*s] is given twice", word);
    server.backup = true;
    return LineVerdict::Server;
  }
  if (word.substr(0, kWeight.size()) == kWeight) {
    uint32_t weight = 0;
    if (weightSeen) return refuse(why, room, "a second weight [%.*s]", word);
    // A bare "weight=" leaves an empty text, which decimal() refuses.
    if (!decimal(word.substr(kWeight.size()), weight) || weight == 0 || weight > kMostWeight)
      return refuse(why, room, "[%.*s]: a weight is a number from 1 to 100", word);
    weightSeen = true;
    server.weight = weight;
    return LineVerdict::Server;
  }
  return refuse(why, room, "unknown word [%.*s] (weight=N or backup)", word);
}

}  // namespace

// On Malformed, `server` may be partly filled: use it only when the verdict is Server.
LineVerdict parseServerLine(std::string_view line, ServerLine& server, char* why, size_t whyRoom) {
  server = ServerLine{};
  if (whyRoom > 0) why[0] = '\0';
  std::string_view rest = line, word;
  if (!takeWord(rest, word)) return LineVerdict::Blank;
  if (parseAddress(word, server, why, whyRoom) != LineVerdict::Server) return LineVerdict::Malformed;
  bool weightSeen = false;
  while (takeWord(rest, word))
    if (parseOption(word, server, weightSeen, why, whyRoom) != LineVerdict::Server) return LineVerdict::Malformed;
  return LineVerdict::Server;
}

bool takeMultiStringLine(std::string_view& rest, std::string_view& line) {
  // An empty line ends the list: "a:1\0b:2\0\0" gives "a:1", "b:2", then false.
  if (rest.empty() || rest.front() == '\0') return false;
  const size_t end = rest.find('\0');
  line = rest.substr(0, end);
  // A last line without its terminator takes all that is left; npos + 1 would wrap to 0 and return
  // the same line forever.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return true;
}

}  // namespace upstream
