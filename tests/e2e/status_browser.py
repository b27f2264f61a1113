#!/usr/bin/env python3
"""The HTML status page as a browser sees it: nshttpd.exe with fastcgi.dll (under Wine) serves
/fcgi-status?html, a headless Chromium of this machine loads it, and the document it built is
checked: a table of the applications whose every row has a cell under each heading, the pool's
processes in the table of processes, and the texts of the configuration shown as they are written
(an AppPath full of markup is text in its cell, never an element).

usage: status_browser.py BIN_DIR WINE_RUN
Exit status 77 means no Chromium is installed (the test is skipped). The server is stopped and its
private registry key deleted before the script exits.
"""
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_peers import Module, check, failures, windows_path  # noqa: E402
from peer_support import SKIP  # noqa: E402

BROWSERS = ["chromium-headless-shell", "chromium", "chromium-browser", "google-chrome"]
HOSTILE_APP = r"C:\no\<script>alert(1)</script>&amp;'q'.exe"


class StatusSite(Module):
    """The module with a pool of two echo processes and an application that never starts (its
    AppPath is the hostile text), the status page at /fcgi-status."""

    def __init__(self, bin_dir, wine_run, work, docroot):
        self.wine_run = wine_run
        self.root = f"SOFTWARE\\FcgiTests\\status-browser-{os.getpid()}"
        self.bind_path = f"status-browser-{os.getpid()}"
        base = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI"
        reg = os.path.join(work, "config.reg")
        quoted = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'  # noqa: E731
        with open(reg, "w", newline="\r\n") as f:
            f.write(f"REGEDIT4\n\n[{base}\\echo.fcgi]\n")
            f.write(f'"AppPath"={quoted(windows_path(os.path.join(bin_dir, "echo.exe")))}\n')
            f.write(f'"BindPath"={quoted(self.bind_path)}\n"StartServers"=dword:00000002\n\n')
            f.write(f'[{base}\\hostile.fcgi]\n"AppPath"={quoted(HOSTILE_APP)}\n')
            f.write('"BindPath"="localhost:1"\n"StartServers"=dword:00000000\n')
        self._serve(bin_dir, work, docroot, reg, ("--status", "/fcgi-status"))


class Tables(html.parser.HTMLParser):
    """The rows of every table with an id, each a list of (tag, text) cells; the count of every
    element met."""

    def __init__(self):
        super().__init__()
        self.tables, self.elements = {}, {}
        self._table = self._row = self._cell = None

    def handle_starttag(self, tag, attrs):
        self.elements[tag] = self.elements.get(tag, 0) + 1
        if tag == "table":
            self._table = self.tables.setdefault(dict(attrs).get("id", ""), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = [tag, ""]
            self._row.append(self._cell)

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = None
        elif tag in ("td", "th"):
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell[1] += data


def browser():
    return next((path for path in map(shutil.which, BROWSERS) if path), None)


def rendered(chromium, url, work):
    """The document the browser built from the page, serialized."""
    result = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" +
                             os.path.join(work, "profile"), "--dump-dom", url],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return result.stdout.decode("utf-8", "replace")


def check_page(dom, bind_path):
    tables = Tables()
    tables.feed(dom)
    check(tables.elements.get("script", 0) == 0, "no element made of the configuration's texts")
    applications = tables.tables.get("applications", [])
    check(len(applications) == 3, f"a head row and a row per application ({len(applications)} rows)")
    if not applications:
        return
    head = [text for _, text in applications[0]]
    check(all(tag == "th" for tag, _ in applications[0]), "the head row is headings")
    check(all(len(row) == len(head) for row in applications), "every row has a cell under each heading")
    rows = {row[0][1]: dict(zip(head, (text for _, text in row))) for row in applications[1:]}
    echo, hostile = rows.get("echo.fcgi", {}), rows.get("hostile.fcgi", {})
    check(echo.get("kind") == "pipe" and echo.get("bind path") == bind_path, f"the pool's row: {echo}")
    check(echo.get("processes alive") == "2", "its two processes alive")
    check(hostile.get("program") == HOSTILE_APP, f"the AppPath shown as written: {hostile.get('program')!r}")
    processes = [row for row in tables.tables.get("processes", [])[1:] if row[0][1] == bind_path]
    check(len(processes) == 2 and all(row[1][1].isdigit() for row in processes), "the pool's processes with their ids")
    check(all(row[2][1] == "running" for row in processes), "both running")


def main():
    bin_dir, wine_run = sys.argv[1:3]
    chromium = browser()
    if not chromium:
        print("no Chromium on this machine (" + ", ".join(BROWSERS) + "): skipped")
        return SKIP
    work = tempfile.mkdtemp(prefix="status-browser-")
    site = None
    try:
        docroot = os.path.join(work, "docroot")
        os.mkdir(docroot)
        site = StatusSite(bin_dir, wine_run, work, docroot)
        url = f"http://127.0.0.1:{site.port}/fcgi-status?html"
        with urllib.request.urlopen(url, timeout=30) as response:
            check(response.headers.get("content-type") == "text/html; charset=utf-8", "served as HTML")
        check_page(rendered(chromium, url, work), site.bind_path)
        if failures:
            print(site.errors())
    finally:
        if site:
            site.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "status page rendered as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
