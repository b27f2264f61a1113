#!/usr/bin/python3
"""A normal client's latency at nshttpd while idle and slow-header connections press on it.

nshttpd (16 workers, its default) serves BenchHello of bench_services.dll. The script measures the
time of one whole request on a fresh connection, first on a quiet server, then with IDLE
connections that send nothing and SLOW connections that each send a request head one byte per
second (a connection the server closes is opened anew at once, so the pressure never lets up).

Usage: bench/slow_heads.py [--build DIR] [--idle N] [--slow N] [--samples N] [--server-args ...]
Prints one table row per phase: median, 95th percentile and largest latency in ms, and failures.
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HEAD = b"GET /hello.fcgi HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"x" * 200 + b"\r\n\r\n"


def windows_path(path):
    return subprocess.run(["winepath", "-w", path], capture_output=True, text=True, check=True).stdout.strip()


def start_server(binary_folder, docroot, extra):
    env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"), WINEARCH="win32")
    args = ["wine", os.path.join(binary_folder, "nshttpd.exe"), "--port", "0", "--docroot", windows_path(docroot),
            "--module", windows_path(os.path.join(binary_folder, "bench_services.dll")), "--service", "BenchHello",
            "--exit-on-stdin-eof"] + extra
    server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    for raw in server.stdout:
        line = raw.decode(errors="replace")
        if line.startswith("listening on 127.0.0.1:"):
            return server, int(line.rsplit(":", 1)[1])
    raise SystemExit("slow_heads: nshttpd did not start")


def one_request(port, limit_s=60.0):
    """Seconds for one GET on a fresh connection, or None when it failed."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as s:
            s.sendall(b"GET /hello.fcgi HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                reply += piece
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200") or b"Hello, World!" not in reply:
        return None
    return time.monotonic() - started


class Pressure:
    """IDLE silent connections and SLOW trickling ones, each replaced as soon as the server closes it."""

    def __init__(self, port, idle, slow):
        self.port, self.stop, self.opened, self.cut = port, False, 0, 0
        self.selector = selectors.DefaultSelector()
        self.trickling = {}  # socket -> bytes of HEAD sent
        for _ in range(idle):
            self.open(False)
        for _ in range(slow):
            self.open(True)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, slow):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ, slow)
        if slow:
            self.trickling[s] = 0
        self.opened += 1

    def replace(self, s, slow):
        self.selector.unregister(s)
        self.trickling.pop(s, None)
        s.close()
        self.cut += 1
        if not self.stop:
            self.open(slow)

    def run(self):
        next_byte = time.monotonic()
        while not self.stop:
            for key, _ in self.selector.select(timeout=max(0.0, next_byte - time.monotonic())):
                try:
                    closed = not key.fileobj.recv(65536)
                except OSError:
                    closed = True
                if closed:
                    self.replace(key.fileobj, key.data)
            if time.monotonic() >= next_byte:
                next_byte += 1.0
                for s, sent in list(self.trickling.items()):
                    try:
                        s.send(HEAD[sent % (len(HEAD) - 4):][:1])  # never the blank line that ends it
                        self.trickling[s] = sent + 1
                    except OSError:
                        self.replace(s, True)

    def end(self):
        self.stop = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def measure(port, samples):
    times, failed = [], 0
    for _ in range(samples):
        took = one_request(port)
        if took is None:
            failed += 1
        else:
            times.append(took * 1000)
        time.sleep(0.1)
    return times, failed


def row(name, times, failed):
    if not times:
        return f"| {name} | – | – | – | {failed} |"
    times.sort()
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return f"| {name} | {statistics.median(times):.1f} | {p95:.1f} | {times[-1]:.1f} | {failed} |"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--server-args", nargs=argparse.REMAINDER, default=[])
    a = parser.parse_args()
    os.environ.setdefault("WINEPREFIX", os.path.join(root, "build", "wineprefix"))
    with tempfile.TemporaryDirectory() as docroot:
        server, port = start_server(os.path.join(a.build, "bin"), docroot, a.server_args)
        try:
            print(f"== slow_heads: nshttpd {' '.join(a.server_args) or '(defaults)'}, {a.samples} requests per phase")
            print("| phase | median ms | 95th ms | largest ms | failed |")
            print("|---|---:|---:|---:|---:|")
            print(row("quiet", *measure(port, a.samples)), flush=True)
            pressure = Pressure(port, a.idle, a.slow)
            time.sleep(2)  # let the server take every connection in before the clock starts
            times, failed = measure(port, a.samples)
            pressure.end()
            print(row(f"{a.idle} idle + {a.slow} slow-header", times, failed))
            print(f"pressure: {pressure.opened} connections opened, {pressure.cut} closed by the server")
        finally:
            server.stdin.close()
            server.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
