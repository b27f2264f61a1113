// Replaced by the transport layer.
#include "os_win32/os_fcgi.h"
int OS_Write(int, char*, int) { return -1; }
