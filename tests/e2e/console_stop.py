#!/usr/bin/env python3
"""Ctrl-C at the server's console, as a terminal sends it: SIGINT to every process of the server's
process group, which under Wine is CTRL_C_EVENT to each console process of the group, the pool
processes the module started included unless they are in a process group of their own. The server
stops (the module's unload stops its pools), and no line of the log is an error: only the module's
stop reaches the processes, so none of them ends on its own.

usage: console_stop.py BIN_DIR WINE_RUN
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_peers import Module, check, failures, windows_path  # noqa: E402
from peer_support import free_port  # noqa: E402

STOP_SECONDS = 90


class ConsoleSite(Module):
    """A pipe pool of two echo processes and a TCP pool of hello.exe, the server in a process group
    of its own."""

    def __init__(self, bin_dir, wine_run, work, docroot):
        self.wine_run = wine_run
        self.root = f"SOFTWARE\\FcgiTests\\console-stop-{os.getpid()}"
        base = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI"
        quoted = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'  # noqa: E731
        reg = os.path.join(work, "config.reg")
        with open(reg, "w", newline="\r\n") as f:
            f.write(f"REGEDIT4\n\n[{base}\\echo.fcgi]\n")
            f.write(f'"AppPath"={quoted(windows_path(os.path.join(bin_dir, "echo.exe")))}\n')
            f.write(f'"BindPath"="console-stop-{os.getpid()}"\n"StartServers"=dword:00000002\n\n')
            f.write(f"[{base}\\hello.fcgi]\n")
            f.write(f'"AppPath"={quoted(windows_path(os.path.join(bin_dir, "hello.exe")))}\n')
            f.write(f'"BindPath"="localhost:{free_port()}"\n')
        self._serve(bin_dir, work, docroot, reg, own_session=True)


def main():
    bin_dir, wine_run = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="console-stop-")
    site = None
    try:
        docroot = os.path.join(work, "docroot")
        os.mkdir(docroot)
        site = ConsoleSite(bin_dir, wine_run, work, docroot)
        for target in ("/echo.fcgi", "/hello.fcgi"):
            status, _, body = site.request("GET", target)
            check(status == 200, f"{target} served before the stop ({status}: {body[:200]!r})")
        os.killpg(os.getpgid(site.proc.pid), signal.SIGINT)
        try:
            site.proc.wait(timeout=STOP_SECONDS)
            check(True, "the server stopped on Ctrl-C")
        except subprocess.TimeoutExpired:
            check(False, f"the server stopped on Ctrl-C within {STOP_SECONDS} s")
        errors = [line for line in site.errors().splitlines() if re.match(r"^\S+Z error ", line)]
        check(not errors, f"no error line at the stop: {errors}")
        if failures:
            print(site.errors())
    finally:
        if site:
            site.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "a console stop ends the pools without an error")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
