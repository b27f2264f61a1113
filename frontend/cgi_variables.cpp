// The CGI variables of one request, from the host's blocks and the configured custom names.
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

constexpr int kCustomValueRoom = 1024;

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

const char* findInHostBlocks(RequestRecord* record, const char* name) {
  Request* request = record->host->request;
  pblock* blocks[] = {request->headers, request->reqpb, request->vars, record->host->session->client};
  for (pblock* block : blocks) {
    if (const char* value = pblock_findval(name, block)) return value;
  }
  return nullptr;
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
  const char* value = nullptr;
  if (hasHttpPrefix(name)) {
    char key[kMaxLookupName + 1];
    headerKeyOf(name, key);
    value = pblock_findval(key, record->host->request->headers);
    if (!value) value = pblock_findval(key + 5, record->host->request->headers);
  }
  if (!value) value = findInHostBlocks(record, name);
  if (!value) return 0;
  (void)base::copyTextInto(buffer, static_cast<size_t>(size), value);  // a cut value is still found
  return 1;
}

bool buildCgiVariables(RequestRecord* record) {
  int customCount = customNameCount();
  char** list = newVariableList(kCgiVariableCount + static_cast<size_t>(customCount));
  if (!list) return false;
  record->variables = list;
  int used = 0;
  for (const CgiVariableRow& row : cgiVariableTable) {
    char portText[16];
    const char* value = rowValue(record, row, portText);
    if (!value) continue;
    if (!(list[used] = makeVariableEntry(row.cgiName, value, kMaxTableEntry).release())) return false;
    ++used;
  }
  for (int i = 0; i < customCount; ++i) {
    const char* name = globalSettings.customVarNames[i];
    char value[kCustomValueRoom] = {};
    if (!name || !lookupVariable(record, name, value, kCustomValueRoom) || value[0] == '\0') continue;
    if (!(list[used] = makeVariableEntry(name, value, kMaxCustomEntry).release())) return false;
    ++used;
  }
  return true;
}
