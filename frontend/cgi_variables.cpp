// The CGI variables of one request, in the order they are sent: the table's rows, the variables
// that current applications expect beside them (REQUEST_URI, SCRIPT_FILENAME, DOCUMENT_ROOT,
// GATEWAY_INTERFACE), then the configured custom names. Every value is sent whole.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "base/text.h"
#include "frontend/cgi_entry.h"
#include "frontend/frontend.h"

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
      return conf_getglobals()->Vsecurity_active ? "ON" : "OFF";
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

// REQUEST_URI (the target's path as the client sent it, with "?" and the query when it had one),
// SCRIPT_FILENAME (the script's translated path, without path info), DOCUMENT_ROOT (when the host
// names it) and GATEWAY_INTERFACE.
bool addServerVariables(RequestRecord* record, char** list, int& used) {
  Request* request = record->host->request;
  const char* uri = pblock_findval("uri", request->reqpb);
  const char* query = pblock_findval("query", request->reqpb);
  const char* documentRoot = pblock_findval("ntrans-base", request->vars);
  if (uri && !addEntry(list, used, query ? makeVariableEntry("REQUEST_URI", {uri, "?", query})
                                          : makeVariableEntry("REQUEST_URI", uri)))
    return false;
  if (record->path && !addEntry(list, used, makeVariableEntry("SCRIPT_FILENAME", record->path))) return false;
  if (documentRoot && !addEntry(list, used, makeVariableEntry("DOCUMENT_ROOT", documentRoot))) return false;
  return addEntry(list, used, makeVariableEntry("GATEWAY_INTERFACE", "CGI/1.1"));
}

}  // namespace

bool buildCgiVariables(RequestRecord* record) {
  int customCount = customNameCount();
  char** list = newVariableList(kCgiVariableCount + kServerVariableCount + static_cast<size_t>(customCount));
  if (!list) return false;
  record->variables = list;
  int used = 0;
  for (const CgiVariableRow& row : cgiVariableTable) {
    char portText[16];
    const char* value = rowValue(record, row, portText);
    if (value && !addEntry(list, used, makeVariableEntry(row.cgiName, value))) return false;
  }
  if (!addServerVariables(record, list, used)) return false;
  for (int i = 0; i < customCount; ++i) {
    const char* name = globalSettings.customVarNames[i];
    const char* value = name ? findVariable(record, name) : nullptr;
    if (value && value[0] != '\0' && !addEntry(list, used, makeVariableEntry(name, value))) return false;
  }
  return true;
}
