#!/usr/bin/env python3
"""The HTML status page as a browser sees it: nshttpd.exe with fastcgi.dll (under Wine) serves
/fcgi-status?html, a headless Chromium of this machine loads it, and the document it built is
checked: a block per application with its figures and the table of its processes, a pool that
cannot start marked as failing, and the texts of the configuration shown as they are written (an
AppPath full of markup is text in its place, never an element). A screenshot 1200 px wide shows that
the page fits a screen of that width: nothing reaches its right edge, a long path included.

usage: status_browser.py BIN_DIR WINE_RUN
Exit status 77 means no Chromium is installed (the test is skipped). The server is stopped and its
private registry key deleted before the script exits.
"""
import html.parser
import os
import shutil
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_peers import ConfiguredSite, check, failures, site_folder, verdict, windows_path  # noqa: E402
from peer_support import SKIP  # noqa: E402

BROWSERS = ["chromium-headless-shell", "chromium", "chromium-browser", "google-chrome"]
HOSTILE_APP = r"C:\no\<script>alert(1)</script>&amp;'q'.exe"


def status_site(bin_dir, wine_run, work, docroot):
    """The module with a pool of two echo processes, an application that never starts (its AppPath
    is the hostile text), and a pool whose program is not there (a long path without a blank, which
    must wrap); the status page at /fcgi-status."""
    bind_path = f"status-browser-{os.getpid()}"
    site = ConfiguredSite(bin_dir, wine_run, work, docroot, "status-browser", [
        ("echo.fcgi", {"AppPath": windows_path(os.path.join(bin_dir, "echo.exe")), "BindPath": bind_path,
                       "StartServers": 2}),
        ("hostile.fcgi", {"AppPath": HOSTILE_APP, "BindPath": "localhost:1", "StartServers": 0}),
        ("crash.fcgi", {"AppPath": "C:\\" + "x" * 200 + ".exe", "BindPath": bind_path + "-crash", "StartServers": 1}),
    ], ("--status", "/fcgi-status"))
    site.bind_path = bind_path
    return site


class Blocks(html.parser.HTMLParser):
    """The page's blocks (<section>): for each its class, its title (the heading without its mark),
    its mark, its figures (dt -> dd) and the rows of its tables (lists of cell texts); the count of
    every element met."""

    def __init__(self):
        super().__init__()
        self.blocks, self.elements = [], {}
        self._block = self._text = None
        self._key = None
        self._row = None

    def handle_starttag(self, tag, attrs):
        self.elements[tag] = self.elements.get(tag, 0) + 1
        attrs = dict(attrs)
        if tag == "section":
            self._block = {"class": attrs.get("class", ""), "title": "", "mark": "", "figures": {}, "rows": []}
            self.blocks.append(self._block)
        elif self._block is None:
            return
        elif tag == "h2":
            self._text = ["title"]
        elif tag == "span" and attrs.get("class") == "mark":
            self._text = ["mark"]
        elif tag in ("dt", "dd", "td"):
            self._text = [tag]
        elif tag == "tr":
            self._row = []
            self._block["rows"].append(self._row)

    def handle_endtag(self, tag):
        if tag == "section":
            self._block = None
        elif tag in ("h2", "span", "dt", "dd", "td"):
            self._text = None

    def handle_data(self, data):
        if self._block is None or self._text is None:
            return
        kind = self._text[0]
        if kind in ("title", "mark"):
            self._block[kind] += data
        elif kind == "dt":
            self._key = data
        elif kind == "dd" and self._key is not None:
            self._block["figures"][self._key] = self._block["figures"].get(self._key, "") + data
        elif kind == "td" and self._row is not None:
            self._row.append(data)


def browser():
    return next((path for path in map(shutil.which, BROWSERS) if path), None)


def chromium_command(chromium, work):
    """Headless, with nothing of the network but the page; without its sandbox only as root, where it
    will not start otherwise."""
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + os.path.join(work, "profile")]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


def rendered(chromium, url, work):
    """The document the browser built from the page, serialized."""
    result = subprocess.run(chromium_command(chromium, work) + ["--dump-dom", url],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return result.stdout.decode("utf-8", "replace")


def screenshot(chromium, url, work, width, height):
    path = os.path.join(work, f"status-{width}.png")
    subprocess.run(chromium_command(chromium, work) + [f"--window-size={width},{height}", "--hide-scrollbars",
                                                       f"--screenshot={path}", url],
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return path if os.path.exists(path) else None


def check_fits(path, width):
    """Nothing of the page reaches the right edge of a screen `width` pixels wide: every block, table
    and text (a long path included) wraps within it. The background is white."""
    if path is None:
        check(False, "Chromium took a screenshot")
        return
    from PIL import Image
    image = Image.open(path).convert("RGB")
    check(image.size[0] == width, f"the screenshot is {width} px wide ({image.size})")
    edge = [image.getpixel((x, y)) for x in range(width - 6, width) for y in range(image.size[1])]
    check(all(pixel == (255, 255, 255) for pixel in edge), f"nothing reaches the right edge at {width} px")
    inked = sum(1 for x in range(0, width, 4) for y in range(0, image.size[1], 4) if image.getpixel((x, y)) != (255, 255, 255))
    check(inked > 100, "the page is drawn")
    reds = sum(1 for x in range(0, width, 2) for y in range(0, image.size[1], 2) if image.getpixel((x, y)) == (204, 0, 0))
    check(reds > 0, "the failing pool is marked in red")


def check_page(dom, bind_path):
    page = Blocks()
    page.feed(dom)
    check(page.elements.get("script", 0) == 0, "no element made of the configuration's texts")
    pools = {block["title"]: block for block in page.blocks if block["class"].startswith("pool")}
    check(set(pools) == {"echo.fcgi", "hostile.fcgi", "crash.fcgi"}, f"a block per application ({sorted(pools)})")
    echo, hostile, crash = pools.get("echo.fcgi", {}), pools.get("hostile.fcgi", {}), pools.get("crash.fcgi", {})
    figures = echo.get("figures", {})
    check(figures.get("kind") == "pipe" and figures.get("bind path") == bind_path, f"the pool's block: {figures}")
    check(figures.get("processes alive") == "2", "its two processes alive")
    check(echo.get("mark") == "ok" and echo.get("class") == "pool", f"the pool is well ({echo.get('mark')})")
    check(hostile.get("figures", {}).get("program") == HOSTILE_APP,
          f"the AppPath shown as written: {hostile.get('figures', {}).get('program')!r}")
    check(crash.get("class") == "pool failing" and crash.get("mark") in ("no process running", "crash-loop wait"),
          f"a pool that cannot start is marked ({crash.get('class')}, {crash.get('mark')})")
    processes = echo.get("rows", [])[1:]
    check(len(processes) == 2 and all(row and row[0].isdigit() for row in processes), "the pool's processes with their ids")
    check(all(len(row) > 1 and row[1] == "running" for row in processes), "both running")


def main():
    bin_dir, wine_run = sys.argv[1:3]
    chromium = browser()
    if not chromium:
        print("no Chromium on this machine (" + ", ".join(BROWSERS) + "): skipped")
        return SKIP
    with site_folder("status-browser-") as (work, docroot):
        site = status_site(bin_dir, wine_run, work, docroot)
        try:
            url = f"http://127.0.0.1:{site.port}/fcgi-status?html"
            with urllib.request.urlopen(url, timeout=30) as response:
                check(response.headers.get("content-type") == "text/html; charset=utf-8", "served as HTML")
            with urllib.request.urlopen(url + "&refresh=5", timeout=30) as response:
                check(b'<meta http-equiv="refresh" content="5">' in response.read(), "refreshed when asked")
            check_page(rendered(chromium, url, work), site.bind_path)
            check_fits(screenshot(chromium, url, work, 1200, 1400), 1200)
            if failures:
                print(site.errors())
        finally:
            site.close()
    return verdict("status page rendered as expected")


if __name__ == "__main__":
    sys.exit(main())
