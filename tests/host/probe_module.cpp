// nsapi_probe.dll: an NSAPI module for testing the host. Its Service function does what the
// request's "x-action" header asks and, by default, reports what the host handed it:
//
//   report (default)  200, content-length, one "name=value" line per thing seen (body read in full)
//   chunked           200 without a length, three writes
//   length            200 with content-length 5 and the body "hello"
//   overlong          content-length 3, but writes "abcdef"
//   status            the status of "x-status" (and the reason of "x-reason"), body "x"
//   cookies           two set-cookie parameters, a header with CR LF in its value, empty body
//   fail-before       returns -3 before any response
//   fail-after        starts a chunked response, writes "partial", returns -3
//   raw               net_write of a whole HTTP/1.0 response without protocol_start_response
//   silent            returns 0 having sent nothing
//   unread            answers "ok" (content-length 2) without reading the body
//   body-size         reads the body with net_read (60 s each) until its length or a failure;
//                     body "received=N last=R" (R: the last net_read's result)
//   registry          the REG_SZ value "ProbeValue" of HKLM\SOFTWARE\FASTCGI, as the module sees it
//   spawn             starts a long-lived process (nshttpd.exe with this probe) that inherits every
//                     inheritable handle, as the module's application processes do; body: its pid
//   barrier           waits (bounded) until "x-count" requests are inside at once, then reports
//                     "together" or "alone"
//
// At its unload by the process end it writes "probe: unloaded at process end" to stderr.
// ProbeAuthTrans sets vars "auth-user" to "probe-user", and refuses ("x-auth: deny") with -1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/nsapi.h"

namespace {

std::string valueOf(const char* name, pblock* pb) {
  const char* v = pblock_findval(name, pb);
  return v ? v : "(absent)";
}

int sendBody(Session* sn, Request* rq, int status, const std::string& body, bool withLength = true) {
  protocol_status(sn, rq, status, nullptr);
  param_free(pblock_remove("content-type", rq->srvhdrs));
  pblock_nvinsert("content-type", "text/plain", rq->srvhdrs);
  if (withLength) pblock_nvinsert("content-length", std::to_string(body.size()).c_str(), rq->srvhdrs);
  protocol_start_response(sn, rq);
  if (!body.empty() && net_write(sn->csd, body.data(), static_cast<int>(body.size())) < 0) return REQ_EXIT;
  return REQ_PROCEED;
}

// The body: what the host already holds, then net_read until the announced length.
std::string readBody(Session* sn, Request* rq, int& readCalls, long& fromSocket) {
  std::string body(reinterpret_cast<char*>(sn->inbuf->inbuf), static_cast<size_t>(sn->inbuf->cursize));
  const char* lengthText = pblock_findval("content-length", rq->headers);
  size_t length = lengthText ? std::strtoul(lengthText, nullptr, 10) : 0;
  char chunk[4096];
  while (body.size() < length) {
    int got = net_read(sn->csd, chunk, sizeof chunk, 60);
    ++readCalls;
    if (got <= 0) break;
    fromSocket += got;
    body.append(chunk, static_cast<size_t>(got));
  }
  // Once the body is consumed, the host reports its end.
  int after = net_read(sn->csd, chunk, sizeof chunk, 1);
  if (after != 0) body += "[net_read after the body gave " + std::to_string(after) + "]";
  return body;
}

std::string bodySize(Session* sn, Request* rq) {
  const char* lengthText = pblock_findval("content-length", rq->headers);
  long length = lengthText ? std::strtol(lengthText, nullptr, 10) : 0;
  long received = sn->inbuf->cursize;
  int last = 0;
  char chunk[16384];
  while (received < length && (last = net_read(sn->csd, chunk, sizeof chunk, 60)) > 0) received += last;
  return "received=" + std::to_string(received) + " last=" + std::to_string(last);
}

std::string report(Session* sn, Request* rq) {
  std::string out;
  auto line = [&](const std::string& name, const std::string& value) { out += name + "=" + value + "\n"; };
  for (const char* name : {"method", "uri", "protocol", "query", "clf-request"})
    line(std::string("reqpb.") + name, valueOf(name, rq->reqpb));
  for (const char* name : {"host", "x-multi", "cookie", "content-length", "content-type", "x-empty",
                           "transfer-encoding"})
    line(std::string("headers.") + name, valueOf(name, rq->headers));
  for (const char* name : {"path", "path-info", "auth-user"})
    line(std::string("vars.") + name, valueOf(name, rq->vars));
  line("client.ip", valueOf("ip", sn->client));
  line("inbuf.pos", std::to_string(sn->inbuf->pos));
  line("inbuf.cursize", std::to_string(sn->inbuf->cursize));
  int readCalls = 0;
  long fromSocket = 0;
  std::string body = readBody(sn, rq, readCalls, fromSocket);
  line("body", body);
  line("body.from-socket", std::to_string(fromSocket));
  const char* uri = pblock_findval("uri", rq->reqpb);
  const char* translated = uri ? request_translate_uri(const_cast<char*>(uri), sn) : nullptr;
  line("translate", translated ? translated : "(null)");
  const char* dns = session_dns_lookup(sn, 0);
  line("dns", dns ? dns : "(null)");
  conf_global_vars_s* globals = conf_getglobals();
  line("conf.port", std::to_string(globals->Vport));
  line("conf.security", std::to_string(globals->Vsecurity_active));
  line("conf.hostname", globals->Vserver_hostname ? globals->Vserver_hostname : "(null)");
  line("version", system_version());
  const char* url = http_uri2url_dynamic("", "", sn, rq);
  line("url", url ? url : "(null)");
  return out;
}

std::string registryValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FASTCGI", 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
  char value[256] = "";
  DWORD size = sizeof value - 1, type = 0;
  LONG rc = RegQueryValueExA(key, "ProbeValue", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? value : "(no value)";
}

HINSTANCE probeModule = nullptr;
// Read while the module loads, as a real module reads its configuration: the server's registry
// redirection lasts only as long as the load.
std::string registryAtLoad;

std::string spawnInheritingChild() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(probeModule, self, sizeof self);
  std::string path(self, n);
  std::string folder = path.substr(0, path.find_last_of("\\/"));
  std::string command = "\"" + folder + "\\nshttpd.exe\" --port 0 --docroot \"" + folder + "\" --module \"" + path +
                        "\" --service ProbeService";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return "0";
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::to_string(process.dwProcessId);
}

LONG inside = 0;

std::string barrier(Request* rq) {
  const char* countText = pblock_findval("x-count", rq->headers);
  LONG wanted = countText ? std::atol(countText) : 2;
  LONG now = InterlockedIncrement(&inside);
  bool together = now >= wanted;
  for (int i = 0; i < 3000 && !together; ++i) {
    Sleep(10);
    together = InterlockedCompareExchange(&inside, 0, 0) >= wanted;
  }
  // Stay inside a little so that the last arrival is seen by everyone waiting.
  Sleep(200);
  InterlockedDecrement(&inside);
  return together ? "together" : "alone";
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    probeModule = instance;
    registryAtLoad = registryValue();
  }
  if (reason == DLL_PROCESS_DETACH && reserved) {
    std::fputs("probe: unloaded at process end\n", stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

extern "C" __declspec(dllexport) int ProbeAuthTrans(pblock*, Session*, Request* rq) {
  const char* auth = pblock_findval("x-auth", rq->headers);
  if (auth && std::strcmp(auth, "deny") == 0) return REQ_ABORTED;
  pblock_nvinsert("auth-user", "probe-user", rq->vars);
  return REQ_PROCEED;
}

extern "C" __declspec(dllexport) int ProbeService(pblock*, Session* sn, Request* rq) {
  const char* actionText = pblock_findval("x-action", rq->headers);
  std::string action = actionText ? actionText : "report";
  if (action == "report") return sendBody(sn, rq, 200, report(sn, rq));
  if (action == "length") return sendBody(sn, rq, 200, "hello");
  if (action == "unread") return sendBody(sn, rq, 200, "ok");
  if (action == "body-size") return sendBody(sn, rq, 200, bodySize(sn, rq));
  if (action == "registry") return sendBody(sn, rq, 200, registryAtLoad);
  if (action == "spawn") return sendBody(sn, rq, 200, spawnInheritingChild());
  if (action == "barrier") return sendBody(sn, rq, 200, barrier(rq));
  if (action == "fail-before") return REQ_EXIT;
  if (action == "silent") return REQ_PROCEED;
  if (action == "status") {
    protocol_status(sn, rq, std::atoi(valueOf("x-status", rq->headers).c_str()), pblock_findval("x-reason", rq->headers));
    pblock_nvinsert("content-length", "1", rq->srvhdrs);
    protocol_start_response(sn, rq);
    net_write(sn->csd, "x", 1);
    return REQ_PROCEED;
  }
  if (action == "chunked" || action == "fail-after") {
    protocol_status(sn, rq, 200, nullptr);
    protocol_start_response(sn, rq);
    if (action == "fail-after") {
      net_write(sn->csd, "partial", 7);
      return REQ_EXIT;
    }
    for (const char* piece : {"hello ", "chunked ", "world"}) net_write(sn->csd, piece, static_cast<int>(std::strlen(piece)));
    net_write(sn->csd, "", 0);  // an empty write must not end the chunked body
    return REQ_PROCEED;
  }
  if (action == "overlong") {
    pblock_nvinsert("content-length", "3", rq->srvhdrs);
    protocol_start_response(sn, rq);
    net_write(sn->csd, "abcdef", 6);
    return REQ_PROCEED;
  }
  if (action == "cookies") {
    pblock_nvinsert("set-cookie", "a=1", rq->srvhdrs);
    pblock_nvinsert("set-cookie", "b=2", rq->srvhdrs);
    pblock_nvinsert("x-split", "v\r\nInjected: yes", rq->srvhdrs);
    pblock_nvinsert("Content-Length", "0", rq->srvhdrs);
    protocol_start_response(sn, rq);
    return REQ_PROCEED;
  }
  if (action == "raw") {
    const char raw[] = "HTTP/1.0 299 Raw\r\n\r\nraw body";
    net_write(sn->csd, raw, sizeof raw - 1);
    return REQ_PROCEED;
  }
  return sendBody(sn, rq, 400, "unknown action " + action + "\n");
}
