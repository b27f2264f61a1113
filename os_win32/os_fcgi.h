/* The transport layer's exported operations: endpoints behind small integer descriptors.
 * Exported from fastcgi.dll as undecorated cdecl C functions.
 *
 *   bind path ──ParseBindPort──> 0     : named pipe  \\.\pipe\FastCGI\<bind path>
 *                               port   : TCP <host>:<port> ("localhost" for an empty host)
 *   descriptor 0..127 ──> DescriptorTable[d] = { handle, kind, ... }
 *
 * Results: a descriptor or 0 on success, -1 on failure (OS_CreateLocalIpcFd: its own negative
 * codes), with detail in the thread's last-error value.
 */
#ifndef FCGI_OS_WIN32_OS_FCGI_H
#define FCGI_OS_WIN32_OS_FCGI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(FCGI_BUILDING_DLL)
#define FCGI_OS_API __declspec(dllexport)
#else
#define FCGI_OS_API
#endif

/* Callback of an asynchronous read or write: (callback data, byte count). */
typedef void (*OS_AsyncProc)(void *clientData, int len);

/* A time-out for OS_DoIo: seconds and microseconds. */
typedef struct OS_Timeout {
  long tv_sec;
  long tv_usec;
} OS_Timeout;

/* Process information filled by OS_SpawnChild; the layout of the platform's record. */
struct _PROCESS_INFORMATION;

FCGI_OS_API int OS_LibInit(int stdioFds[3]);
FCGI_OS_API int OS_LibShutdown(void);
FCGI_OS_API int OS_FcgiConnect(char *bindPath);
FCGI_OS_API int OS_Read(int fd, char *buf, int len);
FCGI_OS_API int OS_Write(int fd, char *buf, int len);
FCGI_OS_API int OS_Close(int fd);

FCGI_OS_API int OS_CreateLocalIpcFd(const char *bindPath, int backlog, int mutexOption);
/* What OS_CreateLocalIpcFd returns when it made no endpoint (an endpoint is a descriptor, 0 or more). */
enum {
  OS_LISTEN_HOST_NAMED = -1,           /* a TCP bind path may name no host but localhost */
  OS_LISTEN_NO_ACCEPT_MUTEX = -3,      /* the inheritable accept mutex could not be made */
  OS_LISTEN_NO_SOCKET = -4,
  OS_LISTEN_NOT_LISTENING = -5,        /* the socket was bound, but listen failed */
  OS_LISTEN_NO_DESCRIPTOR = -6,        /* the descriptor table had no room (a socket) */
  OS_LISTEN_BAD_PIPE_NAME = -7,        /* no pipe name could be made of the bind path */
  OS_LISTEN_NO_PIPE = -8,              /* the system refused the pipe */
  OS_LISTEN_NOT_INHERITABLE = -9,      /* the pipe could not be made inheritable */
  OS_LISTEN_NO_PIPE_DESCRIPTOR = -10,  /* the descriptor table had no room (a pipe) */
  OS_LISTEN_BIND_REFUSED = -12,        /* the TCP port could not be bound (it is in use, for example) */
  OS_LISTEN_NAME_TAKEN = -13,          /* the module's own pipe name had an instance already */
  OS_LISTEN_NO_SECURITY = -100         /* the pipe's security for impersonated clients could not be built */
};

FCGI_OS_API int OS_SpawnChild(char *commandLine, int listenFd, struct _PROCESS_INFORMATION *processInfo,
                              char *environment);
FCGI_OS_API int OS_SetImpersonate(int impersonate);

FCGI_OS_API int OS_Accept(int listenSock, int failOnIntr, const char *webServerAddrs);
FCGI_OS_API int OS_IpcClose(int ipcFd);
FCGI_OS_API int OS_IsFcgi(int sock);
FCGI_OS_API void OS_ShutdownPending(void);
FCGI_OS_API int OS_AsyncReadStdin(void *buf, int len, OS_AsyncProc procPtr, void *clientData);
FCGI_OS_API int OS_AsyncRead(int fd, int offset, void *buf, int len, OS_AsyncProc procPtr, void *clientData);
FCGI_OS_API int OS_AsyncWrite(int fd, int offset, void *buf, int len, OS_AsyncProc procPtr, void *clientData);
FCGI_OS_API int OS_DoIo(OS_Timeout *tmo);
FCGI_OS_API void OS_SetFlags(int fd, int flags);
FCGI_OS_API int OS_CloseRead(int fd);

#ifdef __cplusplus
}
#endif

#endif
