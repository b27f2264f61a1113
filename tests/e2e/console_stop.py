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
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_peers import ConfiguredSite, check, failures, site_folder, verdict, windows_path  # noqa: E402
from peer_support import free_port  # noqa: E402

STOP_SECONDS = 90


def console_site(bin_dir, wine_run, work, docroot):
    """A pipe pool of two echo processes and a TCP pool of hello.exe, the server in a process group
    of its own."""
    return ConfiguredSite(bin_dir, wine_run, work, docroot, "console-stop", [
        ("echo.fcgi", {"AppPath": windows_path(os.path.join(bin_dir, "echo.exe")),
                       "BindPath": f"console-stop-{os.getpid()}", "StartServers": 2}),
        ("hello.fcgi", {"AppPath": windows_path(os.path.join(bin_dir, "hello.exe")), "BindPath": f"localhost:{free_port()}"}),
    ], own_session=True)


def main():
    bin_dir, wine_run = sys.argv[1:3]
    with site_folder("console-stop-") as (work, docroot):
        site = console_site(bin_dir, wine_run, work, docroot)
        try:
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
            site.close()
    return verdict("a console stop ends the pools without an error")


if __name__ == "__main__":
    sys.exit(main())
