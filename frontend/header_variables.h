// The request headers as CGI variables: every header an application gets as HTTP_<NAME>, its
// repeated fields joined into one value.
//
//   Host: a              HTTP_HOST=a                    (always the first of them)
//   X-Trace: 1           HTTP_X_TRACE=1, 2              (repeated fields joined with ", ")
//   X-Trace: 2
//   Cookie: a=1 / b=2    a=1; b=2                       (cookies joined with "; ")
//   Proxy: evil          nothing: HTTP_PROXY would name the application's outgoing proxy
//   X_Trace: forged      nothing: only letters, digits and "-" make a name, so that no header can
//                        pass for another one's variable
//   Content-Type         nothing here: it goes as CONTENT_TYPE, as does CONTENT_LENGTH
//
// Free of the host: the caller hands the fields over as plain texts.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text.h"

struct RequestHeader {
  std::string_view name;   // any letter case
  std::string_view value;
};

struct RequestHeaders {
  const RequestHeader* fields = nullptr;
  size_t count = 0;
};

// The entry "cgiName=VALUE" of the header `name` (any letter case), every field of that name
// joined in their order. `present` says whether the request has the header at all; a null entry
// with `present` set means memory ran out.
struct HeaderEntry {
  bool present = false;
  base::OwnedText entry;
};
HeaderEntry makeHeaderEntry(std::string_view cgiName, const RequestHeaders& headers, std::string_view name);

// Appends to `list` (room enough for one more entry per header field) the HTTP_<NAME> entry of
// every header that the list's first `used` entries do not already carry under its variable's
// name: Host first, the others in the order of their first field. False when memory ran out;
// the entries made so far are in the list.
bool addHeaderVariables(const RequestHeaders& headers, char** list, int& used);
