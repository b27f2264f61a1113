// STAND-INS ONLY, so that this branch links before the application side lands: every symbol
// here is replaced by os_win32/app_side*.cpp, which deletes this file when it is merged.
#include "os_win32/os_fcgi.h"
#include "os_win32/transport_state.h"

namespace transport {
DWORD WINAPI ShutdownWatcher(LPVOID) { return 0; }  // stand-in
int initStandardDescriptors(int*) { return -1; }    // stand-in
void PrintLastError(const char*) {}                 // stand-in
}  // namespace transport

int OS_Accept(int, int, const char*) { return -1; }                            // stand-in
int OS_IpcClose(int) { return -1; }                                            // stand-in
int OS_IsFcgi(int) { return transport::layer.listenType != 0 ? 1 : 0; }        // stand-in
void OS_ShutdownPending(void) {}                                               // stand-in
int OS_AsyncReadStdin(void*, int, OS_AsyncProc, void*) { return 0; }           // stand-in
int OS_AsyncRead(int, int, void*, int, OS_AsyncProc, void*) { return -1; }     // stand-in
int OS_AsyncWrite(int, int, void*, int, OS_AsyncProc, void*) { return -1; }    // stand-in
int OS_DoIo(OS_Timeout*) { return 0; }                                         // stand-in
void OS_SetFlags(int, int) {}                                                  // stand-in
int OS_CloseRead(int) { return -1; }                                           // stand-in
