#!/usr/bin/python3
"""Counts the Wine server calls of a slice of a `wineserver -f -d1` trace (bench/server_calls.sh).

    count_server_calls.py TRACE FIRST_LINE LAST_LINE [--by-call]

Prints one line per process image, thread and side seen in the slice: "image tid side calls
[name=count ...]".
A thread is known by the four hex digits that start each of its lines; which process it belongs to
comes from the part of the trace before the slice: `init_first_thread` replies give a process's
first thread (which overrides the next rule), a `new_thread` reply a further thread of the caller's
process, and `get_startup_info` replies the process's image path (a process started from Linux has
none: its name is then that of the first .exe file it opens, which is its own image). Each request line
(`tid: name( ... )`) is one call; reply lines (`tid: name() = ...`) and the server's own notes
(`*fd*`, `*signal*`) are not counted.

Sides, for a process in which the host and the module share threads: a socket call (the HTTP side)
is the host's, a pipe call (open, read, write, flush, FSCTL_PIPE_*: the FastCGI side) the module's,
and every other call (the waits that complete them, their results, events, semaphores) belongs to the
side of the thread's latest socket or pipe call (the host's before the first). Processes with one
side only (the application) are told apart by their image.
"""
import collections
import re
import sys

REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\(")
REPLY = re.compile(r"^([0-9a-f]{4}): (\w+)\(\) = ")
PID = re.compile(r"\bpid=([0-9a-f]{4})")
TID = re.compile(r"\btid=([0-9a-f]{4})")
IMAGE = re.compile(r'imagepath=L"([^"]*)"')
OPENED_EXE = re.compile(r'name=L"[^"]*\\([^"\\]+\.exe)"', re.IGNORECASE)


SOCKET_CALLS = {"recv_socket", "send_socket", "set_async_direct_result", "get_handle_fd", "accept_socket",
                "accept_into_socket", "create_socket", "poll_socket", "get_socket_event", "set_socket_event"}
PIPE_CALLS = {"read", "write", "flush", "open_file_object", "set_completion_info", "create_named_pipe"}


def side_of(name, line, latest):
    if name in SOCKET_CALLS or (name == "ioctl" and "code=000120" in line):
        return "host"
    if name in PIPE_CALLS or (name == "ioctl" and "FSCTL_PIPE" in line):
        return "module"
    return latest


def main():
    path, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    by_call = "--by-call" in sys.argv[4:]
    pid_of = {}        # tid -> pid
    image_of = {}      # pid -> image name
    calls = collections.Counter()   # (tid, side) -> calls
    latest_side = {}
    names = collections.defaultdict(collections.Counter)
    with open(path, errors="replace") as trace:
        for number, line in enumerate(trace, 1):
            if number > last:
                break
            reply = REPLY.match(line)
            if reply:
                tid, name = reply.group(1), reply.group(2)
                if name == "init_first_thread":
                    pid = PID.search(line)
                    if pid:
                        pid_of[tid] = pid.group(1)
                elif name == "new_thread":
                    child = TID.search(line)
                    if child and tid in pid_of:
                        pid_of[child.group(1)] = pid_of[tid]
                elif name == "get_startup_info":
                    image = IMAGE.search(line)
                    if image and tid in pid_of:
                        image_of[pid_of[tid]] = image.group(1).replace("\\\\", "\\").rsplit("\\", 1)[-1]
                continue
            request = REQUEST.match(line)
            if not request:
                continue
            tid, name = request.group(1), request.group(2)
            pid = pid_of.get(tid)
            if name == "create_file" and pid and pid not in image_of:
                opened = OPENED_EXE.search(line)
                if opened:
                    image_of[pid] = opened.group(1)
            side = latest_side[tid] = side_of(name, line, latest_side.get(tid, "host"))
            if number < first:
                continue
            calls[(tid, side)] += 1
            names[(tid, side)][name] += 1
    for (tid, side), count in sorted(calls.items(), key=lambda item: -item[1]):
        image = image_of.get(pid_of.get(tid, ""), "?")
        detail = ""
        if by_call:
            detail = " " + " ".join(f"{name}={n}" for name, n in names[(tid, side)].most_common())
        print(f"{image} {tid} {side} {count}{detail}")


if __name__ == "__main__":
    main()
