/* The FastCGI application library, exported from fastcgi.dll.
 *
 * An application links against fastcgi.dll (import library libfastcgi.dll.a) and includes this
 * header. The calls, types and constants carry the names FastCGI applications are written against:
 *
 *   FCGX_Init(); FCGX_InitRequest(&r, 0, 0);
 *   while (FCGX_Accept_r(&r) >= 0) {
 *     FCGX_FPrintF(r.out, "Content-type: text/plain\r\n\r\nhello\n");
 *   }
 */
#ifndef FCGI_FCGX_FCGIAPP_H
#define FCGI_FCGX_FCGIAPP_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(FCGI_BUILDING_DLL)
#define FCGX_API __declspec(dllexport)
#else
#define FCGX_API
#endif

#ifndef FCGI_VERSION_1
#define FCGI_VERSION_1 1
#define FCGI_BEGIN_REQUEST 1
#define FCGI_ABORT_REQUEST 2
#define FCGI_END_REQUEST 3
#define FCGI_PARAMS 4
#define FCGI_STDIN 5
#define FCGI_STDOUT 6
#define FCGI_STDERR 7
#define FCGI_DATA 8
#define FCGI_GET_VALUES 9
#define FCGI_GET_VALUES_RESULT 10
#define FCGI_UNKNOWN_TYPE 11
#define FCGI_NULL_REQUEST_ID 0
#define FCGI_KEEP_CONN 1
#define FCGI_RESPONDER 1
#define FCGI_AUTHORIZER 2
#define FCGI_FILTER 3
#define FCGI_REQUEST_COMPLETE 0
#define FCGI_CANT_MPX_CONN 1
#define FCGI_OVERLOADED 2
#define FCGI_UNKNOWN_ROLE 3
#endif

/* Error codes, returned by FCGX_GetError and the accept. FCGX_GetError also gives positive errno
 * values: ECONNABORTED on the input stream of a request that the web server aborted. */
#define FCGX_UNSUPPORTED_VERSION -2
#define FCGX_PROTOCOL_ERROR -3
#define FCGX_PARAMS_ERROR -4
#define FCGX_CALL_SEQ_ERROR -5

#define FCGI_FAIL_ACCEPT_ON_INTR 1

/* A byte stream over one request's records. The first four members describe the buffer window:
 * a reader reads [rdNext, stop), a writer fills [wrNext, stop). */
typedef struct FCGX_Stream {
  unsigned char *rdNext;
  unsigned char *wrNext;
  unsigned char *stop;
  unsigned char *stopUnget;
  int isReader;
  int isClosed;
  int wasFCloseCalled;
  int FCGI_errno;
  void (*fillBuffProc)(struct FCGX_Stream *stream);
  void (*emptyBuffProc)(struct FCGX_Stream *stream, int doClose);
  void *data;
} FCGX_Stream;

typedef char **FCGX_ParamArray;

typedef struct FCGX_Request {
  int requestId;
  int role;
  FCGX_Stream *in;
  FCGX_Stream *out;
  FCGX_Stream *err;
  char **envp;
  /* Private to the library. */
  struct FCGX_RequestState *state;
  int ipcFd;
  int isBeginProcessed;
  int keepConnection;
  int appStatus;
  int nWriters;
  int flags;
  int listen_sock;
  int detached;
} FCGX_Request;

/* The compiler checks FCGX_FPrintF's arguments against its format, as printf's (the library
 * formats as the C standard says, also on mingw-w64). */
#if defined(__GNUC__) && defined(__MINGW32__) && !defined(__clang__)
#define FCGX_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define FCGX_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define FCGX_PRINTF_FORMAT(f, a)
#endif

FCGX_API int FCGX_IsCGI(void);
FCGX_API int FCGX_Init(void);
FCGX_API int FCGX_OpenSocket(const char *path, int backlog);
FCGX_API int FCGX_InitRequest(FCGX_Request *request, int sock, int flags);
FCGX_API int FCGX_Accept_r(FCGX_Request *request);
FCGX_API void FCGX_Finish_r(FCGX_Request *request);
FCGX_API void FCGX_Free(FCGX_Request *request, int close);
FCGX_API int FCGX_Accept(FCGX_Stream **in, FCGX_Stream **out, FCGX_Stream **err, FCGX_ParamArray *envp);
FCGX_API void FCGX_Finish(void);
FCGX_API int FCGX_StartFilterData(FCGX_Stream *stream);
FCGX_API void FCGX_SetExitStatus(int status, FCGX_Stream *stream);
FCGX_API char *FCGX_GetParam(const char *name, FCGX_ParamArray envp);
FCGX_API int FCGX_GetChar(FCGX_Stream *stream);
FCGX_API int FCGX_UnGetChar(int c, FCGX_Stream *stream);
FCGX_API int FCGX_GetStr(char *str, int n, FCGX_Stream *stream);
FCGX_API char *FCGX_GetLine(char *str, int n, FCGX_Stream *stream);
FCGX_API int FCGX_HasSeenEOF(FCGX_Stream *stream);
FCGX_API int FCGX_PutChar(int c, FCGX_Stream *stream);
FCGX_API int FCGX_PutStr(const char *str, int n, FCGX_Stream *stream);
FCGX_API int FCGX_PutS(const char *str, FCGX_Stream *stream);
FCGX_API int FCGX_FPrintF(FCGX_Stream *stream, const char *format, ...) FCGX_PRINTF_FORMAT(2, 3);
FCGX_API int FCGX_VFPrintF(FCGX_Stream *stream, const char *format, va_list arg);
FCGX_API int FCGX_FFlush(FCGX_Stream *stream);
FCGX_API int FCGX_FClose(FCGX_Stream *stream);
FCGX_API int FCGX_GetError(FCGX_Stream *stream);
FCGX_API void FCGX_ClearError(FCGX_Stream *stream);
FCGX_API FCGX_Stream *FCGX_CreateWriter(int socket, int requestId, int bufflen, int streamType);
FCGX_API void FCGX_FreeStream(FCGX_Stream **stream);
FCGX_API void FCGX_ShutdownPending(void);
/* How many requests the application serves at once, as the library answers the web server's
 * FCGI_MAX_CONNS and FCGI_MAX_REQS. Without a call (or after one with 0 or less) it is the most
 * request objects seen at once in the request loop (waiting in FCGX_Accept_r or holding a
 * request): 1 for a program with one accept loop, N for N threads that each call FCGX_Accept_r. */
FCGX_API void FCGX_SetMaxConns(int connections);
FCGX_API int FCGX_Attach(FCGX_Request *r);
FCGX_API int FCGX_Detach(FCGX_Request *r);

#ifdef __cplusplus
}
#endif

#endif
