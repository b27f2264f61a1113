#include "frontend/header_variables.h"

#include <cstring>

#include "base/ascii.h"
#include "base/memory.h"

namespace {

constexpr std::string_view kPrefix = "HTTP_";
// Room of a variable name: longer header names are not passed (no host takes heads that long).
constexpr size_t kNameRoom = 256;

// Only letters, digits and "-": "_" or another token character would let one header pass for
// another ("X_Forwarded_For" for "X-Forwarded-For"), as both give one variable name.
bool isPassableName(std::string_view name) {
  if (name.empty() || kPrefix.size() + name.size() >= kNameRoom) return false;
  for (char c : name) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-') return false;
  }
  return true;
}

// Headers that never become an HTTP_ variable: "Proxy" (HTTP_PROXY names an application's own
// outgoing proxy to many libraries), and the two sent under their own names.
bool isWithheld(std::string_view name) {
  return base::equalIgnoringAsciiCase(name, "proxy") || base::equalIgnoringAsciiCase(name, "content-type") ||
         base::equalIgnoringAsciiCase(name, "content-length");
}

// "HTTP_" and the name upper-cased, "-" as "_"; the caller checked that it fits.
std::string_view variableNameOf(std::string_view header, char (&out)[kNameRoom]) {
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  size_t at = kPrefix.size();
  for (char c : header) out[at++] = c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return std::string_view(out, at);
}

bool listCarries(char* const* list, int used, std::string_view variable) {
  for (int i = 0; i < used; ++i) {
    const char* entry = list[i];
    if (std::strncmp(entry, variable.data(), variable.size()) == 0 && entry[variable.size()] == '=') return true;
  }
  return false;
}

bool isFirstField(const RequestHeaders& headers, size_t index) {
  for (size_t i = 0; i < index; ++i)
    if (base::equalIgnoringAsciiCase(headers.fields[i].name, headers.fields[index].name)) return false;
  return true;
}

bool addHeaderVariable(const RequestHeaders& headers, std::string_view name, char** list, int& used) {
  if (!isPassableName(name) || isWithheld(name)) return true;
  char room[kNameRoom];
  const std::string_view variable = variableNameOf(name, room);
  if (listCarries(list, used, variable)) return true;
  HeaderEntry made = makeHeaderEntry(variable, headers, name);
  if (!made.entry) return !made.present;
  list[used++] = made.entry.release();
  return true;
}

}  // namespace

HeaderEntry makeHeaderEntry(std::string_view cgiName, const RequestHeaders& headers, std::string_view name) {
  const std::string_view separator = base::equalIgnoringAsciiCase(name, "cookie") ? "; " : ", ";
  HeaderEntry made;
  size_t length = cgiName.size() + 1;
  for (size_t i = 0; i < headers.count; ++i) {
    if (!base::equalIgnoringAsciiCase(headers.fields[i].name, name)) continue;
    length += (made.present ? separator.size() : 0) + headers.fields[i].value.size();
    made.present = true;
  }
  if (!made.present) return made;
  made.entry.reset(static_cast<char*>(base::tryAllocate(length + 1)));
  if (!made.entry) return made;
  char* cursor = made.entry.get();
  auto put = [&cursor](std::string_view text) {
    if (!text.empty()) std::memcpy(cursor, text.data(), text.size());
    cursor += text.size();
  };
  put(cgiName);
  put("=");
  bool first = true;
  for (size_t i = 0; i < headers.count; ++i) {
    if (!base::equalIgnoringAsciiCase(headers.fields[i].name, name)) continue;
    if (!first) put(separator);
    put(headers.fields[i].value);
    first = false;
  }
  *cursor = '\0';
  return made;
}

bool addHeaderVariables(const RequestHeaders& headers, char** list, int& used) {
  if (!addHeaderVariable(headers, "host", list, used)) return false;
  for (size_t i = 0; i < headers.count; ++i) {
    const std::string_view name = headers.fields[i].name;
    if (base::equalIgnoringAsciiCase(name, "host") || !isFirstField(headers, i)) continue;
    if (!addHeaderVariable(headers, name, list, used)) return false;
  }
  return true;
}
