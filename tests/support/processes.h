// Child processes seen from a test: whether one runs, its end (bounded), ending one, and a program
// run to its end with what it wrote captured. Windows only (link `fcgi_test_support`).
#pragma once

#include <windows.h>

#include <string>

namespace fcgitest {

bool isProcessAlive(DWORD pid);
// Waits up to `timeoutMs` for the end of `pid` (true also when it is gone already); its exit code.
bool waitForProcessEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode = nullptr);
// Ends `pid` with `exitCode` and waits (bounded) until it has ended.
void terminateProcess(DWORD pid, UINT exitCode = 99);

// Runs `commandLine` to its end (bounded: killed after `timeoutMs`), its standard output and
// error captured together in `output`; its exit code, or -1 when it did not start or was killed.
int runCaptured(const std::string& commandLine, std::string& output, DWORD timeoutMs = 120000);

// "<stem>-<process id>-<counter>": names of bind paths, folders and keys no other test uses.
std::string uniqueName(const char* stem);

}  // namespace fcgitest
