// The CGI variables of one request, in the order they are sent: the table's rows, the variables
// that current applications expect beside them (REQUEST_URI, SCRIPT_FILENAME, DOCUMENT_ROOT,
// GATEWAY_INTERFACE), every other request header as HTTP_<NAME>, then the configured custom
// names. Every value is sent whole.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "base/text.h"
#include "frontend/cgi_entry.h"
#include "frontend/document_root.h"
#include "frontend/frontend.h"
#include "frontend/header_variables.h"

const CgiVariableRow cgiVariableTable[kCgiVariableCount] = {
    {"AUTH_USER", "auth-user", RequestVariable},
    {"AUTH_TYPE", "auth-type", RequestVariable},
    {"CLIENT_CERT", "auth-cert", RequestVariable},
    {"CONTENT_LENGTH", "content-length", HeaderParameter},
    {"CONTENT_TYPE", "content-type", HeaderParameter},
    {"HTTP_ACCEPT", "accept", HeaderParameter},
    {"HTTP_ACCEPT_ENCODING", "accept-encoding", HeaderParameter},
    {"HTTP_ACCEPT_LANGUAGE", "accept-language", HeaderParameter},
    {"HTTP_ACCEPT_CHARSET", "accept-charset", HeaderParameter},
    {"HTTP_AUTHORIZATION", "authorization", HeaderParameter},
    {"HTTP_COOKIE", "cookie", HeaderParameter},
    {"HTTP_IF_MODIFIED_SINCE", "if-modified-since", HeaderParameter},
    {"HTTP_REFERER", "referer", HeaderParameter},
    {"HTTP_USER_AGENT", "user-agent", HeaderParameter},
    {"HTTP_USER_DEFINED", "user-defined", HeaderParameter},
    {"HTTPS", nullptr, SecurityState},
    {"HTTPS_KEYSIZE", "keysize", ClientParameter},
    {"HTTPS_SECRETSIZE", "secret-keysize", ClientParameter},
    {"PATH_INFO", "path-info", RequestVariable},
    {"PATH_TRANSLATED", "path", RequestVariable},
    {"QUERY_STRING", "query", RequestLineParameter},
    {"REMOTE_ADDR", "ip", ClientParameter},
    {"REMOTE_HOST", nullptr, ClientHostName},
    {"REMOTE_IDENT", "from", HeaderParameter},
    {"REMOTE_USER", "auth-user", RequestVariable},
    {"REQUEST_METHOD", "method", RequestLineParameter},
    {"REQUEST_LINE", "clf-request", RequestLineParameter},
    {"SCRIPT_NAME", "uri", RequestLineParameter},
    {"SERVER_NAME", nullptr, ServerHostName},
    {"SERVER_PORT", nullptr, ServerPort},
    {"SERVER_PROTOCOL", "protocol", RequestLineParameter},
    {"SERVER_SOFTWARE", nullptr, ServerSoftware},
    {"SERVER_URL", nullptr, ServerUrl},
};

namespace {

constexpr int kServerVariableCount = 4;

// The value of one table row, or null. portText holds the decimal port when that is the source.
const char* rowValue(RequestRecord* record, const CgiVariableRow& row, char (&portText)[16]) {
  Session* session = record->host->session;
  Request* request = record->host->request;
  switch (row.source) {
    case HeaderParameter:
      return pblock_findval(row.hostName, request->headers);
    case RequestLineParameter:
      return pblock_findval(row.hostName, request->reqpb);
    case RequestVariable:
      return pblock_findval(row.hostName, request->vars);
    case ClientParameter:
      return pblock_findval(row.hostName, session->client);
    case ClientHostName: {
      const char* name = session_dns_lookup(session, 0);
      return name ? name : pblock_findval("ip", session->client);
    }
    case SecurityState:
      // Absent, not "OFF", on a plain request: applications test HTTPS for being set.
      return conf_getglobals()->Vsecurity_active ? "on" : nullptr;
    case ServerHostName:
      return conf_getglobals()->Vserver_hostname;
    case ServerPort:
      std::snprintf(portText, sizeof portText, "%d", conf_getglobals()->Vport);
      return portText;
    case ServerSoftware:
      return system_version();
    case ServerUrl:
      return http_uri2url_dynamic("", "", session, request);
  }
  return nullptr;
}

// The host's own blocks, which a client cannot fill: the request line's, the request's variables
// and the client's.
const char* findInHostBlocks(RequestRecord* record, const char* name) {
  Request* request = record->host->request;
  pblock* blocks[] = {request->reqpb, request->vars, record->host->session->client};
  for (pblock* block : blocks) {
    if (const char* value = pblock_findval(name, block)) return value;
  }
  return nullptr;
}

// An "http_" name is the request header that the rest of it names, and nothing else of the
// client's: neither a header of the name's own spelling nor one spelled "http-...". Any name may
// then be one of the host's own parameters.
const char* findVariable(RequestRecord* record, const char* name) {
  if (hasHttpPrefix(name)) {
    char key[kHeaderKeyRoom];
    if (headerKeyOf(name + 5, key, sizeof key)) {
      if (const char* value = pblock_findval(key, record->host->request->headers)) return value;
    }
  }
  return findInHostBlocks(record, name);
}

int customNameCount() {
  constexpr int kRoom = static_cast<int>(std::size(globalSettings.customVarNames));
  int count = globalSettings.customVarCount;
  return count < 0 ? 0 : count > kRoom ? kRoom : count;
}

// A list of `entries` texts and its terminating null, every slot null.
char** newVariableList(size_t entries) {
  size_t bytes = (entries + 1) * sizeof(char*);
  auto** list = static_cast<char**>(base::tryAllocate(bytes));
  if (list) std::memset(list, 0, bytes);
  return list;
}

}  // namespace

int lookupVariable(RequestRecord* record, const char* name, char* buffer, int size) {
  if (!name || !buffer || size < 1) return 0;
  const char* value = findVariable(record, name);
  if (!value) return 0;
  (void)base::copyTextInto(buffer, static_cast<size_t>(size), value);  // the caller's room decides
  return 1;
}

namespace {

// Appends an entry to the list; false when it could not be made.
bool addEntry(char** list, int& used, base::OwnedText entry) {
  if (!entry) return false;
  list[used++] = entry.release();
  return true;
}

// The request's header fields as the host holds them, for as long as the list is being built.
class HostHeaders {
 public:
  explicit HostHeaders(Request* request) : entries_(pblock_pb2env(request->headers, nullptr)) {
    size_t count = 0;
    while (entries_ && entries_[count]) ++count;
    if (count == 0) return;
    fields_ = static_cast<RequestHeader*>(base::tryAllocate(count * sizeof(RequestHeader)));
    if (!fields_) return;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view entry = entries_[i];
      const size_t equals = entry.find('=');
      fields_[i] = equals == std::string_view::npos ? RequestHeader{entry, {}}
                                                    : RequestHeader{entry.substr(0, equals), entry.substr(equals + 1)};
    }
    headers_ = RequestHeaders{fields_, count};
  }
  ~HostHeaders() {
    base::releaseAllocation(fields_);
    if (entries_) util_env_free(entries_);
  }
  HostHeaders(const HostHeaders&) = delete;
  HostHeaders& operator=(const HostHeaders&) = delete;

  // False when memory ran out for them (the host's copy or the fields).
  bool complete() const { return entries_ && (entries_[0] == nullptr || fields_); }
  const RequestHeaders& headers() const { return headers_; }

 private:
  char** entries_;
  RequestHeader* fields_ = nullptr;
  RequestHeaders headers_;
};

// The application's DocumentRoot, when its pool has one: the paths it is sent are under that.
struct PathsForApplication {
  const char* hostRoot = nullptr;         // the host's document root ("ntrans-base")
  const char* applicationRoot = nullptr;  // null: the host's paths are sent as they are
};

base::OwnedText pathEntry(const char* variable, const char* path, const PathsForApplication& paths) {
  if (!paths.applicationRoot) return makeVariableEntry(variable, path);
  return translatedPathEntry(variable, path, paths.hostRoot ? paths.hostRoot : "", paths.applicationRoot);
}

bool isTranslatedPathRow(const CgiVariableRow& row) {
  return row.source == RequestVariable && std::strcmp(row.hostName, "path") == 0;
}

// One table row's entry, if its source has a value: a header row joins the header's repeated
// fields, the translated path is given under the application's root.
bool addTableEntry(RequestRecord* record, const CgiVariableRow& row, const HostHeaders& headers,
                   const PathsForApplication& paths, char** list, int& used) {
  if (row.source == HeaderParameter) {
    HeaderEntry made = makeHeaderEntry(row.cgiName, headers.headers(), row.hostName);
    return !made.present || addEntry(list, used, std::move(made.entry));
  }
  char portText[16];
  const char* value = rowValue(record, row, portText);
  if (!value) return true;
  return addEntry(list, used, isTranslatedPathRow(row) ? pathEntry(row.cgiName, value, paths)
                                                       : makeVariableEntry(row.cgiName, value));
}

// REQUEST_URI (the target's path as the client sent it, with "?" and the query when it had one),
// SCRIPT_FILENAME (the script's translated path, without path info), DOCUMENT_ROOT (the
// application's, else the host's when it names one) and GATEWAY_INTERFACE.
bool addServerVariables(RequestRecord* record, const PathsForApplication& paths, char** list, int& used) {
  Request* request = record->host->request;
  const char* uri = pblock_findval("uri", request->reqpb);
  const char* query = pblock_findval("query", request->reqpb);
  if (uri && !addEntry(list, used, query ? makeVariableEntry("REQUEST_URI", {uri, "?", query})
                                          : makeVariableEntry("REQUEST_URI", uri)))
    return false;
  if (record->path && !addEntry(list, used, pathEntry("SCRIPT_FILENAME", record->path, paths))) return false;
  if (paths.applicationRoot) {
    if (!addEntry(list, used, makeVariableEntry("DOCUMENT_ROOT", applicationRootOf(paths.applicationRoot)))) return false;
  } else if (paths.hostRoot && !addEntry(list, used, makeVariableEntry("DOCUMENT_ROOT", paths.hostRoot))) {
    return false;
  }
  return addEntry(list, used, makeVariableEntry("GATEWAY_INTERFACE", "CGI/1.1"));
}

}  // namespace

bool buildCgiVariables(RequestRecord* record) {
  const HostHeaders headers(record->host->request);
  if (!headers.complete()) return false;
  int customCount = customNameCount();
  char** list = newVariableList(kCgiVariableCount + kServerVariableCount + headers.headers().count +
                                static_cast<size_t>(customCount));
  if (!list) return false;
  record->variables = list;
  int used = 0;
  PathsForApplication paths;
  paths.hostRoot = pblock_findval("ntrans-base", record->host->request->vars);
  paths.applicationRoot = poolDocumentRoot(record->pool);
  for (const CgiVariableRow& row : cgiVariableTable)
    if (!addTableEntry(record, row, headers, paths, list, used)) return false;
  if (!addServerVariables(record, paths, list, used)) return false;
  if (!addHeaderVariables(headers.headers(), list, used)) return false;
  for (int i = 0; i < customCount; ++i) {
    const char* name = globalSettings.customVarNames[i];
    const char* value = name ? findVariable(record, name) : nullptr;
    if (value && value[0] != '\0' && !addEntry(list, used, makeVariableEntry(name, value))) return false;
  }
  return true;
}
