// bulk_app.exe: the FastCGI application of the bulk transfers, written against the FCGX_ API.
//
//   GET  ?bytes=N   answers N bytes (application/octet-stream) in 64 KiB writes
//   POST            reads the whole body and answers "received N" (text/plain)
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fcgx/fcgiapp.h"

namespace {

constexpr int kChunk = 65536;

unsigned long long requestedBytes(FCGX_ParamArray envp) {
  const char* query = FCGX_GetParam("QUERY_STRING", envp);
  if (!query || std::strncmp(query, "bytes=", 6) != 0) return 0;
  return std::strtoull(query + 6, nullptr, 10);
}

void answerBytes(FCGX_Stream* out, unsigned long long bytes) {
  FCGX_PutS("Content-type: application/octet-stream\r\n\r\n", out);
  std::vector<char> chunk(kChunk, 'd');
  for (unsigned long long left = bytes; left > 0;) {
    int n = static_cast<int>(left < kChunk ? left : kChunk);
    if (FCGX_PutStr(chunk.data(), n, out) != n) return;
    left -= static_cast<unsigned long long>(n);
  }
}

void answerReceived(FCGX_Stream* in, FCGX_Stream* out) {
  std::vector<char> chunk(kChunk);
  unsigned long long received = 0;
  for (int n; (n = FCGX_GetStr(chunk.data(), kChunk, in)) > 0;) received += static_cast<unsigned long long>(n);
  std::string text = "Content-type: text/plain\r\n\r\nreceived " + std::to_string(received) + "\n";
  FCGX_PutStr(text.data(), static_cast<int>(text.size()), out);
}

}  // namespace

int main() {
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    unsigned long long bytes = requestedBytes(request.envp);
    if (bytes > 0) {
      answerBytes(request.out, bytes);
    } else {
      answerReceived(request.in, request.out);
    }
  }
  return 0;
}
