// The NSAPI entry functions. (Placeholder until the front end lands.)
#include "frontend/nsapi.h"
#include "frontend/request_record.h"

extern "C" __declspec(dllexport) int FCGIServiceHandler(pblock* parameters, Session* session, Request* request) {
  return REQ_EXIT;
}

extern "C" __declspec(dllexport) int FCGIAuthTransHandler(pblock*, Session*, Request*) { return REQ_PROCEED; }
