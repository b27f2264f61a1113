/* A FastCGI responder built natively against the distribution's libfcgi, for the module to talk
 * to over TCP:   libfcgi_app HOST:PORT
 *
 * It reads the CONTENT_LENGTH bytes its request announces (the module sends no input record at all
 * for a request without a body, so reading to the end of the stream would wait for ever) and
 * answers by the query string:
 *   raw        the request body, byte for byte, as application/octet-stream
 *   headers    status 201, two cookies, a header of its own, text/plain
 *   location   a Location header only
 *   otherwise  every parameter, one per line, then "body-length=N" (N the bytes read)
 */
#include <fcgiapp.h>
#include <stdlib.h>
#include <string.h>

static char* readInput(FCGX_Request* request, size_t* length) {
  const char* announced = FCGX_GetParam("CONTENT_LENGTH", request->envp);
  size_t wanted = announced ? strtoul(announced, NULL, 10) : 0, used = 0;
  char* bytes = malloc(wanted + 1);
  int n;
  while (bytes && used < wanted) {
    size_t chunk = wanted - used < 65536 ? wanted - used : 65536;
    if ((n = FCGX_GetStr(bytes + used, (int)chunk, request->in)) <= 0) break;
    used += (size_t)n;
  }
  *length = used;
  return bytes;
}

static int queryIs(const char* query, const char* word) { return query && strcmp(query, word) == 0; }

static void answer(FCGX_Request* request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request->envp);
  size_t length = 0;
  char* body = readInput(request, &length);
  if (queryIs(query, "raw")) {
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
