// How a process's failure is worded in the pool's lines and on the status page, free of the
// platform: the policies (restart_guard, pool_rules) decide, and build no text.
#pragma once

#include <cstddef>
#include <cstdint>

// An exit code for a diagnostic: decimal; codes above 0xC0000000 (the system's failure statuses)
// also in hexadecimal, and a missing library's code with what it means:
//   "2"   "3221225477 (0xC0000005)"   "3221225781 (0xC0000135, a library the program needs was not found)"
// Cut to fit `room` (at least 1).
void formatExitCode(uint32_t exitCode, char* out, size_t room);

// What to do about an exit code, to follow a line that names it: "" when there is nothing to say,
// else a text that begins with "; " (a missing library: where to put it).
const char* exitCodeAdvice(uint32_t exitCode);
// The same for the system's error when it refused to start a program.
const char* startErrorAdvice(uint32_t systemError);
