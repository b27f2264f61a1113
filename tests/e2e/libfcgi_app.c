/* A FastCGI responder built natively against the distribution's libfcgi, for the module to talk
 * to over TCP:   libfcgi_app HOST:PORT
 *
 * It reads its input to the end of the stream, as applications do that do not trust
 * CONTENT_LENGTH, and answers by the query string as every peer of tests/e2e/native_peers.py does
 * (see its docstring).
 */
#include <fcgiapp.h>
#include <stdlib.h>
#include <string.h>

static char* readInput(FCGX_Request* request, size_t* length) {
  size_t room = 65536, used = 0;
  char* bytes = malloc(room);
  int n;
  while (bytes) {
    if (used == room) {
      char* larger = realloc(bytes, room * 2);
      if (!larger) break;
      bytes = larger;
      room *= 2;
    }
    if ((n = FCGX_GetStr(bytes + used, (int)(room - used), request->in)) <= 0) break;
    used += (size_t)n;
  }
  *length = used;
  return bytes;
}

static int queryIs(const char* query, const char* word) { return query && strcmp(query, word) == 0; }

static void answer(FCGX_Request* request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request->envp);
  size_t length = 0;
  char* body = NULL;
  if (queryIs(query, "early")) {
    FCGX_PutS("Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\nforbidden\n", request->out);
    return;
  }
  body = readInput(request, &length);
  if (queryIs(query, "stderr")) {
    FCGX_PutS("peer error line one\npeer error ", request->err);
    FCGX_FFlush(request->err);
    FCGX_PutS("line two\n", request->err);
    FCGX_PutS("Content-type: text/plain\r\n\r\nlogged\n", request->out);
  } else if (queryIs(query, "raw")) {
    FCGX_PutS("Content-type: application/octet-stream\r\n\r\n", request->out);
    FCGX_PutStr(body, (int)length, request->out);
  } else if (queryIs(query, "headers")) {
    FCGX_PutS("Status: 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Native: libfcgi\r\n"
              "Content-type: text/plain\r\n\r\ncreated\n", request->out);
  } else if (queryIs(query, "location")) {
    FCGX_PutS("Location: /elsewhere\r\n\r\n", request->out);
  } else {
    char** p;
    FCGX_PutS("Content-type: text/plain\r\n\r\n", request->out);
    for (p = request->envp; p && *p; ++p) FCGX_FPrintF(request->out, "%s\n", *p);
    FCGX_FPrintF(request->out, "body-length=%lu\n", (unsigned long)length);
  }
  free(body);
}

int main(int argc, char** argv) {
  FCGX_Request request;
  int listening;
  if (argc != 2 || FCGX_Init() != 0) return 2;
  listening = FCGX_OpenSocket(argv[1], 16);
  if (listening < 0) return 1;
  FCGX_InitRequest(&request, listening, 0);
  while (FCGX_Accept_r(&request) >= 0) answer(&request);
  return 0;
}
