/* A FastCGI responder built natively against the distribution's libfcgi, for the module to talk
 * to over TCP:   libfcgi_app HOST:PORT
 *
 * It reads its input to the end of the stream (so a web server that never ends the stream keeps
 * it waiting) and answers by the query string:
 *   raw        the request body, byte for byte, as application/octet-stream
 *   headers    status 201, two cookies, a header of its own, text/plain
 *   location   a Location header only
 *   otherwise  every parameter, one per line, then "body-length=N" (N the bytes read)
 */
#include <fcgiapp.h>
#include <stdlib.h>
#include <string.h>

static char* readInput(FCGX_Stream* in, size_t* length) {
  size_t room = 65536, used = 0;
  char* bytes = malloc(room);
  int n;
  while (bytes && (n = FCGX_GetStr(bytes + used, (int)(room - used), in)) > 0) {
    used += (size_t)n;
    if (used == room) {
      char* grown = realloc(bytes, room * 2);
      if (!grown) break;
      bytes = grown;
      room *= 2;
    }
  }
  *length = used;
  return bytes;
}

static int queryIs(const char* query, const char* word) { return query && strcmp(query, word) == 0; }

static void answer(FCGX_Request* request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request->envp);
  size_t length = 0;
  char* body = readInput(request->in, &length);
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
